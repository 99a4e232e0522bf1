// role.cc: role capabilities, classification, helper version check and the
// privilege and connection events.
#include "agents/ri-rizar-oreruru/role/role.h"

#include <chrono>

#include "agents/common/errlogger.h"
#include "agents/common/retry.h"
#include "agents/ri-rizar-oreruru/statements/statements.h"
#include "core/uuid/uuid.h"
#include "log/log.h"
#include "pq/error.h"
#include "sql/driver.h"
#include "sql/null.h"

namespace agents::ri_rizar_oreruru::role {
namespace {

uint32_t unixSecond(const core::Clock& clock) {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count());
}

// Gives an empty string when no UUID could be made; callers send their event all the same.
std::string newUUID() {
  auto id = core::uuid::Rand();
  return id ? *id : std::string();
}

}  // namespace

// A name missing from the table gets a default Capabilities, all false, so nothing is held back
// for it. The transparent comparator std::less<> lets find take the string_view without building a
// string.
Capabilities CapabilitiesOf(std::string_view role) {
  // The flags stand in field order: size metrics, explain, pg_stat_activity. So pg_monitor is
  // barred only from explain.
  static const std::map<std::string, Capabilities, std::less<>> kTable = {
      {"", {false, true, true}},
      {"superuser", {false, false, false}},
      {"rds_superuser", {false, false, false}},
      {"pg_monitor", {false, true, false}},
      {"pg_read_all_stats", {true, true, false}},
      {"heroku", {true, false, false}},
  };
  auto it = kTable.find(role);
  return it == kTable.end() ? Capabilities{} : it->second;
}

// The first match wins, from the widest role down. The order matters because a superuser passes
// pg_has_role for every role: counts of 1, 0, 1, 1, 1 must give "superuser", not "pg_monitor".
std::string ClassifyRoleCounts(int64_t super, int64_t rds, int64_t monitor, int64_t read_all_stats,
                               int64_t scan_tables) {
  if (super > 0) {
    logging::Println("getStdDbRole: user has superuser privileges");
    return "superuser";
  }
  if (rds > 0) {
    logging::Println("getStdDbRole: user has rds_superuser privileges");
    return "rds_superuser";
  }
  if (monitor > 0) {
    logging::Println("getStdDbRole: user has pg_monitor privileges");
    return "pg_monitor";
  }
  // Both roles are needed: counts of 0, 0, 0, 1, 0 fall through to the empty role.
  if (read_all_stats > 0 && scan_tables > 0) {
    logging::Println("getStdDbRole: user has pg_read_all_stats and pg_stat_scan_tables privileges");
    return "pg_read_all_stats";
  }
  return "";
}

namespace {

// Fills c in the argument order of ClassifyRoleCounts. A CASE without ELSE yields NULL, which
// COUNT skips, so each column counts only its own role. The superuser flag counts for the session
// user's own row only, as that attribute is not inherited through membership.
core::Status readRoleCounts(sqlgate::DB& db, int64_t (&c)[5]) {
  return db.QueryRow(statements::QueryPrefix() +
                     "SELECT COUNT(CASE WHEN rolsuper AND rolname=session_user THEN 1 END), "
                     "COUNT(CASE WHEN rolname='rds_superuser' THEN 1 END), "
                     "COUNT(CASE WHEN rolname='pg_monitor' THEN 1 END), "
                     "COUNT(CASE WHEN rolname='pg_read_all_stats' THEN 1 END), "
                     "COUNT(CASE WHEN rolname='pg_stat_scan_tables' THEN 1 END) "
                     "FROM pg_roles WHERE pg_has_role(oid, 'usage')")
      .Scan(&c[0], &c[1], &c[2], &c[3], &c[4]);
}

// The version text; not valid when the function answered NULL.
core::Result<sql::NullString> readHelperVersion(sqlgate::DB& db) {
  // A nullable target keeps a NULL answer apart from a failed query: the first returns a value
  // with Valid false, the second an error.
  sql::NullString version;
  if (auto st = db.QueryRow(statements::QueryPrefix() + "SELECT * FROM quorvantide.get_func_version()")
                    .Scan(&version);
      !st) {
    return st.error();
  }
  return version;
}

// The helper check ran and the server answered it for good: no row, or an
// error of the statement itself (no schema, no function, no right, an error
// the function raises), not a failure that says nothing about the helpers.
bool helperCheckAnswered(const core::Error& err) {
  return err.Is(sql::ErrNoRows()) || !statements::IsPassingFailure(err);
}

}  // namespace

// A single attempt in which any failure ends as the empty role; DetectAtStart runs the same query
// but retries failures that may pass.
std::string GetStdDbRole(sqlgate::DB& db) {
  int64_t c[5] = {};
  if (auto st = readRoleCounts(db, c); !st) {
    logging::Warnln("getStdDbRole query failed:", st.error().text());
    return "";
  }
  return ClassifyRoleCounts(c[0], c[1], c[2], c[3], c[4]);
}

// Splits the text at its dashes: "PG96-20211012" gives "PG96" and "20211012". Without a dash,
// substr takes the whole text as the first part and the second stays empty, which is rejected.
bool HelperVersionOk(std::string_view version, std::string_view min_date) {
  size_t dash = version.find('-');
  std::string_view first = version.substr(0, dash);
  std::string_view second;
  if (dash != std::string_view::npos) {
    second = version.substr(dash + 1);
    // Drops whatever follows a second dash, so "PG96-20211012-x" is still judged by 20211012.
    second = second.substr(0, second.find('-'));
  }
  if (dash == std::string_view::npos || first.size() < 4 || !first.starts_with("PG") || second.empty()) {
    logging::Warnln("Invalid helper functions version:", version);
    return false;
  }
  // Compared as text, which matches date order for eight-digit dates: "20160414" is older than
  // "20160415", and an equal date passes.
  if (second < min_date) {
    logging::Warnln("Helper functions too old:", version, "<", min_date);
    return false;
  }
  logging::Println("Helper functions", version, ">=", min_date);
  return true;
}

bool HelperFuncsAvailable(sqlgate::DB& db, std::string_view min_date) {
  auto version = readHelperVersion(db);
  if (!version || !version->Valid) return false;  // not installed or not callable by this role
  return HelperVersionOk(version->String, min_date);
}

std::optional<Detected> DetectAtStart(sqlgate::DB& db, bool read_role, std::string_view min_date,
                                      const core::Context& ctx, core::Clock& clock) {
  // Each question answered is kept: only the one that could not be run is
  // asked again.
  std::optional<std::string> role;
  // An engaged but empty role counts as answered, so the role query is skipped.
  if (!read_role) role.emplace();
  std::optional<bool> helpers;
  // Returning an error asks for another round, returning a Detected ends the retries. Role and
  // helpers live outside the lambda, so a role found in round one is not queried again when only
  // the helper check failed.
  auto attempt = [&]() -> core::Result<Detected> {
    if (!role) {
      int64_t c[5] = {};
      if (auto st = readRoleCounts(db, c); !st) {
        if (statements::IsPassingFailure(st.error())) {
          return st.error().WrapAs("getStdDbRole query could not be run, trying again: " + st.error().text());
        }
        // The server refused the query for good, so the role settles as empty instead of holding
        // up start-up.
        logging::Warnln("getStdDbRole query failed:", st.error().text());
        role.emplace();
      } else {
        role = ClassifyRoleCounts(c[0], c[1], c[2], c[3], c[4]);
      }
    }
    if (!helpers) {
      auto version = readHelperVersion(db);
      if (version) {
        // A NULL version counts as an answer too: no usable helpers, without a retry.
        helpers = version->Valid && HelperVersionOk(version->String, min_date);
      } else if (helperCheckAnswered(version.error())) {
        // No schema quorvantide, no function or no right to it, or a function
        // that answers nothing usable: asked again, it kept start-up waiting
        // for the agent's life with none of its pollers running.
        helpers = false;
      } else {
        return version.error().WrapAs("helper functions check could not be run, trying again: " +
                                      version.error().text());
      }
    }
    // Both optionals are set here, because each block above either fills its own or returns.
    return Detected{*role, *helpers};
  };
  auto errs = common::ErrLogger("", std::chrono::seconds(0), /*sticky=*/true);
  return common::RetryUntilDone<Detected>(ctx, clock, attempt, [&](const core::Error& e) { errs.Update(e); });
}

Privileges& Privileges::Default() {
  // Allocated once and never deleted, so that threads still running at process exit cannot meet a
  // destroyed table.
  static auto* p = new Privileges();
  return *p;
}

void Privileges::SetHostID(uint64_t host_id) {
  std::lock_guard lock(mu_);
  host_ = host_id;
}

// The lock is held from the look-up to the insert, so two pollers reporting the same feature at
// once queue one event, and both get its UUID. After that the message argument is ignored.
std::string Privileges::NeedsPrivilege(std::string_view feature, std::string_view message,
                                       const std::optional<eventreporter::EventsChan>& events) {
  std::lock_guard lock(mu_);
  auto it = sent_.find(std::string(feature));
  if (it != sent_.end()) return it->second;
  // Nothing is recorded without a channel, so a later call that has one can still send the event.
  if (!events) return "";
  api_client::Event ev;
  ev.Start = unixSecond(*clock_);
  ev.UUID = newUUID();
  ev.Host = host_;
  ev.Type = kLacksPrivilegesType;
  ev.Level = "warn";
  ev.Message = std::string(message);
  // Copied before the event is moved into the queue.
  std::string id = ev.UUID;
  if (!eventreporter::SendEvent(events, std::move(ev))) return "";
  // Recorded only after a successful send; a feature entered earlier would never be tried again.
  sent_[std::string(feature)] = id;
  return id;
}

// Unlike NeedsPrivilege it keeps no record of what was sent, so each refused poll offers another
// event.
void HandleQueryErr(const core::Error& err, const std::optional<eventreporter::EventsChan>& events,
                    uint64_t host_id, const core::Clock& clock) {
  if (!events) return;
  const pq::Error* pe = err.As<pq::Error>();
  // Errors that did not come from the server carry no pq::Error and stop here as well.
  if (pe == nullptr || pe->Code.Name() != "too_many_connections") return;
  api_client::Event ev;
  ev.Start = unixSecond(clock);
  ev.UUID = newUUID();
  ev.Host = host_id;
  ev.Type = kNoConnectionsType;
  ev.Level = "warn";
  ev.Message = kNoConnectionsMessage;
  // The copy is needed because events is const here.
  eventreporter::EventsChan q = *events;  // a handle copy
  if (!q.TrySend(std::move(ev))) logging::Warnln("unable to send event to events channel");
}

}  // namespace agents::ri_rizar_oreruru::role
