// selector.cc: statement selection (helper function, then direct variants)
// with its caches and the outdated-functions event.
#include "agents/ri-rizar-oreruru/statements/selector.h"

#include "agents/ri-rizar-oreruru/statements/prefix.h"
#include "agents/ri-rizar-oreruru/statements/server.h"
#include "core/format.h"
#include "core/ts/ts.h"
#include "core/uuid/uuid.h"
#include "core/version/version.h"
#include "log/log.h"
#include "sql/sql.h"

namespace agents::ri_rizar_oreruru::statements {

namespace {

constexpr char kMultiplierPlaceholder[] = "{TT_MULT}";

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// Runs a variant with the entry's check arguments bound as untyped text, so
// the server infers their types as it would for the real call.
core::Result<sqlgate::Rows> runVariant(sqlgate::DB& db, const std::string& q,
                                       const std::vector<std::string>& a) {
  switch (a.size()) {
    case 0: return db.Query(q);
    case 1: return db.Query(q, a[0]);
    case 2: return db.Query(q, a[0], a[1]);
    case 3: return db.Query(q, a[0], a[1], a[2]);
    default: return core::Error(core::Sprintf("%d check arguments are not supported", a.size()));
  }
}

}  // namespace

Catalogue::Catalogue(uint64_t host_id, const core::Clock& clock)
    : host_id_(host_id), clock_(&clock) {}

void Catalogue::SetEventsCh(core::Chan<api_client::Event> events) {
  std::lock_guard lk(mu_);
  events_ = std::move(events);
}

std::string Catalogue::TotalTimeMultiplier() const {
  std::lock_guard lk(mu_);
  return total_time_multiplier_;
}

bool Catalogue::HelperFunctionsOutdated() const {
  std::lock_guard lk(mu_);
  return helper_functions_outdated_;
}

Catalogue::QueryFunc Catalogue::ServerQueryFunc(StatementType t) {
  return [this, t](sqlgate::DB& db) { return ServerQuery(db, t); };
}

core::Result<std::string> Catalogue::ServerQuery(sqlgate::DB& db, StatementType t) {
  std::unique_lock lk(mu_);
  auto r = resolve(db, t);
  auto outdated = takeOutdatedEvent();
  auto events = events_;
  lk.unlock();
  // Waits for room without the lock: with the events queue full (a service
  // slow to take the events) the other tasks' selections, the query metrics'
  // and the sampler's, would otherwise wait behind this one.
  if (outdated && !events->Send(std::move(*outdated))) {
    logging::Debugln("events queue closed; outdated functions event dropped");
  }
  return r;
}

core::Result<std::string> Catalogue::cacheUnsupported(StatementType t) {
  statement_cache_[t] = "";
  return ErrDatabaseVersionNotSupported();
}

core::Result<std::string> Catalogue::resolve(sqlgate::DB& db, StatementType t) {
  if (auto it = statement_cache_.find(t); it != statement_cache_.end()) {
    if (it->second.empty()) return ErrDatabaseVersionNotSupported();
    return it->second;
  }

  if (total_time_multiplier_.empty()) {
    auto v = DbVersion(db);
    if (!v) return v.error();
    // total_time is in seconds before 9.2 and in milliseconds from it on.
    total_time_multiplier_ =
        core::version::Compare(*v, core::version::Must("9.2.0")) < 0 ? "1000000" : "1000";
    logging::Println("PostgreSQL version", v->String());
  }

  const StatementInfo* info = Lookup(t);
  if (info == nullptr) return cacheUnsupported(t);

  if (!info->func_name.empty()) {
    auto ok = probeDBFunction(db, info->func_name, info->func_test_query,
                              info->func_args + info->func_res_wid);
    if (!ok) return ok.error();
    if (*ok) {
      logging::Printf("using user function for %q", String(t));
      auto text = core::Sprintf("select * from quorvantide.%s(%s)", info->func_name,
                                ParamString(info->func_args));
      statement_cache_[t] = text;
      return text;
    }
  }

  if (!info->query_unless_func.empty()) {
    auto p = ProbePgProc(db, info->query_unless_func);
    if (!p) return p.error();
    if (p->found) {
      // Older helper functions serve this data under another type; reading
      // the view directly would bypass the privileges they were installed for.
      helper_functions_outdated_ = true;
      logging::Printf("%q exists, avoiding direct query for %q. You may want to update your user functions.",
                      info->query_unless_func, String(t));
      return cacheUnsupported(t);
    }
  }

  auto cols = tableColumns(db, info->query_table);
  if (!cols) return cols.error();
  for (const auto& v : info->versions) {
    if (cols->count(v.has_column) == 0) continue;
    std::string text = replaceAll(v.text, kMultiplierPlaceholder, total_time_multiplier_);
    auto rows = runVariant(db, QueryPrefix() + text, info->check_args);
    if (rows) {
      (void)rows->Close();
      logging::Printf("using query for %q, version [%s/%s]", String(t), v.name, v.has_column);
      statement_cache_[t] = text;
      return text;
    }
    if (IsTextConversionError(rows.error())) {
      // The server ran it; only some entry's text cannot be shown in this
      // database's encoding until that entry leaves. Refusing the variant for
      // it would keep every statement's metrics out meanwhile, those that
      // need no text among them.
      logging::Printf("using query for %q, version [%s/%s] (%s)", String(t), v.name, v.has_column,
                      rows.error().text());
      statement_cache_[t] = text;
      return text;
    }
    logging::Printf("skipping %q query [%s/%s]: %s", String(t), v.name, v.has_column,
                    rows.error().text());
    // A variant refused for good makes way for the next one; any other
    // failure says nothing about the variant, so nothing is decided.
    if (!IsDefiniteRefusal(rows.error())) return rows.error();
  }
  return cacheUnsupported(t);
}

core::Result<bool> Catalogue::probeDBFunction(sqlgate::DB& db, const std::string& name,
                                              const std::string& test, size_t expected) {
  auto p = ProbePgProc(db, name);
  if (!p) return p.error();
  if (!p->found) return false;
  size_t n = CountArgNames(*p);
  if (n != expected) {
    logging::Printf(
        "Expected args+res width %d for function %s but it's %d ('%s'); please upgrade functions to get extra metrics",
        expected, name, n, p->arg_names);
    helper_functions_outdated_ = true;
  }
  if (test.empty()) return true;
  sql::NullString out;
  if (auto st = db.QueryRow(QueryPrefix() + test).Scan(&out); !st) {
    logging::Warnf("error testing function %s: %s", name, st.error().text());
    // A text it could not convert: the function ran, and serves this type
    // once that entry is gone.
    if (IsTextConversionError(st.error())) return true;
    // The function is there but refuses this role (or is broken for good):
    // fall back to the direct variants. A passing failure decides nothing.
    if (IsDefiniteRefusal(st.error())) return false;
    return st.error();
  }
  return true;
}

core::Result<std::set<std::string>> Catalogue::tableColumns(sqlgate::DB& db,
                                                            const std::string& table) {
  if (auto it = table_columns_cache_.find(table); it != table_columns_cache_.end()) {
    return it->second;
  }
  std::set<std::string> cols;
  auto rows = db.Query(QueryPrefix() + "SELECT * FROM " + table + " LIMIT 1");
  if (!rows && IsTextConversionError(rows.error())) {
    // The row's text could not be converted to this database's encoding, and
    // pg_stat_statements converts all of its texts for any row: the names
    // are in the row description alone, which a read of no rows gives
    // without running the view's function at all.
    logging::Println("Error trying to fetch", table, "columns:", rows.error().text());
    rows = db.Query(QueryPrefix() + "SELECT * FROM " + table + " LIMIT 0");
  }
  if (!rows) {
    if (!IsDefiniteRefusal(rows.error())) {
      logging::Println("Error trying to fetch", table, "columns:", rows.error().text());
      return rows.error();
    }
    // The table is missing or closed to this role: every variant on it would
    // fail the same way, for the rest of the process.
    logging::Warnln("Fatal error fetching", table, "columns:", rows.error().text());
    table_columns_cache_[table] = cols;
    return cols;
  }
  auto names = rows->Columns();
  (void)rows->Close();
  if (!names) {
    logging::Warnln("Error fetching", table, "columns:", names.error().text());
    return names.error();
  }
  cols.insert(names->begin(), names->end());
  std::string list;
  for (const auto& n : *names) list += (list.empty() ? "" : " ") + n;
  logging::Debugln(table, "columns:", "[" + list + "]");
  table_columns_cache_[table] = cols;
  return cols;
}

std::optional<api_client::Event> Catalogue::takeOutdatedEvent() {
  if (!helper_functions_outdated_ || outdated_event_sent_ || !events_) return std::nullopt;
  outdated_event_sent_ = true;
  api_client::Event ev;
  ev.Start = core::ts::Now(*clock_).Seconds();
  if (auto id = core::uuid::Rand(); id) ev.UUID = *id;
  ev.Host = host_id_;
  ev.Type = "Outdated Stored Functions";
  ev.Level = "warn";
  ev.Message = "Limited functionality due to outdated Stored Functions";
  // The caller waits for room: this event is rare and worth keeping.
  return ev;
}

}  // namespace agents::ri_rizar_oreruru::statements
