// poller.cc: the size poller and the index poller, one tick at a time.
#include <set>

#include "agents/metricagent/framework.h"
#include "agents/ri-rizar-oreruru/sizes/sizes.h"
#include "core/ascii.h"
#include "core/format.h"
#include "core/saturating.h"
#include "core/uuid/uuid.h"
#include "ewma/ewma.h"
#include "log/log.h"

namespace agents::ri_rizar_oreruru::sizes {
namespace {

// One moving average per query: a single slow first run is enough to stop,
// since the average starts at the first run time.
std::shared_ptr<action::Context> abortTimer(const Options& o, const char* event_type,
                                            std::string_view what) {
  action::TimerOptions t;
  t.MaxExpected = o.time_size_abort;
  t.LevelDone = "warn";
  t.EvtTypeDone = event_type;
  t.MsgDone = [what = std::string(what)](core::Duration d) {
    return core::Sprintf("Poll time exceeded, lasting %s. Disabling %s", core::FormatDuration(d), what);
  };
  t.Client = o.timer_events;
  t.Clock = o.clock;
  return action::NewDefaultEWMAContext(std::move(t));
}

api_client::Event abortEvent(core::WallTime now, uint64_t host, const char* type,
                             const char* message) {
  api_client::Event ev;
  ev.Start = core::ts::FromTime(now).Seconds();
  auto id = core::uuid::Rand();
  ev.UUID = id ? *id : std::string();
  ev.Host = host;
  ev.Type = type;
  ev.Level = "warn";
  ev.Message = message;
  return ev;
}

void sendEvent(const Queues& q, api_client::Event ev) {
  if (q.events) {
    auto ch = *q.events;
    (void)ch.Send(std::move(ev));  // waits for room: an abort is never dropped
  }
}

std::string component(const std::string& name, const Options& o) {
  return metricagent::ObjectNameToMetricComponent(name, o.digest_metrics);
}

bool allAbsent(const Row& r, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (r.v[i]) return false;
  }
  return true;
}

int64_t val(const Row& r, size_t i) { return r.v[i].value_or(0); }

void reportReadError(const ReadError& e, const char* query_line, const char* fetch_line) {
  logging::Warnln(e.phase == Phase::kQuery ? query_line : fetch_line, e.error.text());
}

}  // namespace

int64_t EveryTicks(core::Duration interval) {
  const int64_t s = std::chrono::duration_cast<std::chrono::seconds>(interval).count();
  return s >= 1 ? s : kDefaultEveryTicks;
}

// ---- size poller ----

SizePoller::SizePoller(Source& src, Queues q, checkin::StatePtr state, Options o)
    : src_(src), q_(std::move(q)), state_(std::move(state)), o_(std::move(o)) {
  every_ = EveryTicks(o_.get_table_interval);
  tables_timer_ = abortTimer(o_, kSizeAbortType, "table size metrics");
  counters_timer_ = abortTimer(o_, kVacuumAbortType, "table vacuum metrics");
  schemas_timer_ = abortTimer(o_, kSizeAbortType, "schema size metrics");
  dbs_timer_ = abortTimer(o_, kSizeAbortType, "database size metrics");
}

void SizePoller::Prepare() {
  struct Probe {
    const char* helper;
    size_t columns;
    const char* func;
    std::string* sql;
  };
  const Probe probes[] = {{kTablesHelper, 4, "get_tablesizes()", &tables_sql_},
                          {kSchemasHelper, 4, "get_schemasizes()", &schemas_sql_},
                          {kDatabasesHelper, 2, "get_dbsizes()", &dbs_sql_}};
  for (const auto& p : probes) {
    if (auto st = src_.Probe(p.helper, p.columns); !st) {
      logging::Printf("unable to find func %s: %s, switching to query instead", p.func, st.error().text());
    } else {
      *p.sql = p.helper;
    }
  }
  auto v = src_.ServerVersion();
  if (!v) {
    logging::Warnln("getSizeMetrics getting DB version failed :", v.error().text());
    // Not read (the server restarting, the connection lost at start): the
    // next query cycle asks again, where the counters stayed off for the
    // agent's life on a server that has them.
    version_again_ = true;
  } else {
    counters_ = !v->LessThan(core::version::Must("9.1.0"));
  }
  if (!counters_) logging::Warnln("getSizeMetrics vacuum specific metrics will not be reported");
}

void SizePoller::readVersionAgain() {
  auto v = src_.ServerVersion();
  if (!v) {
    logging::Debugln("getSizeMetrics getting DB version failed :", v.error().text());
    return;
  }
  version_again_ = false;
  counters_ = !v->LessThan(core::version::Must("9.1.0"));
  if (counters_) logging::Println("getSizeMetrics vacuum specific metrics will be reported");
}

void SizePoller::exceeded() {
  if (!state_) return;
  if (o_.table_sizes_true) {
    state_->Error("");
  } else {
    state_->Ok();
  }
}

SizePoller::Step SizePoller::readTables() {
  int64_t rows_total = 0, rows_invalid = 0, total_data = 0, total_index = 0;
  std::set<std::string> names;
  auto timer = tables_timer_->Start("Delay reading table size metrics");
  auto err = src_.Read(tables_sql_, 4, [&](const Row& r) {
    ++rows_total;
    if (allAbsent(r, 3)) {
      ++rows_invalid;
      return;
    }
    names.insert(r.name);
    auto& d = tables_[component(r.name, o_)];
    d.data = core::AddSaturating(d.data, val(r, 0));
    d.index = core::AddSaturating(d.index, val(r, 1));
    d.total = core::AddSaturating(d.total, val(r, 2));
    total_data = core::AddSaturating(total_data, val(r, 0));
    total_index = core::AddSaturating(total_index, val(r, 1));
  });
  timer.Done();
  if (timer.Exceeded()) return Step::kExceeded;
  if (err) {
    reportReadError(*err, "getSizeMetrics table query failed:", "getSizeMetrics table fetch failed:");
    // The rows that came before the error are not the whole set: sent on
    // the ticks up to the next cycle they would lose the objects after them
    // and make "other" the sum of only part of the rest (a database the role
    // may not open cuts the database list so). Every read drops them alike.
    tables_.clear();
    return GaveWayToLock(*err) ? Step::kGaveWay : Step::kFailed;
  }
  if (first_table_read_) {
    first_table_read_ = false;
    logging::Printf(
        "len(tables)=%d  tableRowsTotal=%d  tableRowsInvalid=%d  tableUniqueName=%d  "
        "tableTotalData=%d  tableTotalIndex=%d",
        tables_.size(), rows_total, rows_invalid, names.size(), total_data, total_index);
    if (tables_.empty()) logging::Warnln("getSizeMetrics: no tables found. Query:", tables_sql_);
  }
  return Step::kDone;
}

SizePoller::Step SizePoller::readCounters() {
  auto timer = counters_timer_->Start("Delay reading table stat metrics");
  auto err = src_.Read(kTableCountersSQL, 5, [&](const Row& r) {
    if (allAbsent(r, 4)) return;
    auto& d = counters_map_[component(r.name, o_)];
    d.vacuum = core::AddSaturating(d.vacuum, val(r, 0));
    d.autovacuum = core::AddSaturating(d.autovacuum, val(r, 1));
    d.analyze = core::AddSaturating(d.analyze, val(r, 2));
    d.autoanalyze = core::AddSaturating(d.autoanalyze, val(r, 3));
  });
  timer.Done();
  if (timer.Exceeded()) return Step::kExceeded;
  if (err) {
    reportReadError(*err, "getSizeMetrics stat table query failed:", "getSizeMetrics stat table fetch failed:");
    counters_map_.clear();
    return GaveWayToLock(*err) ? Step::kGaveWay : Step::kFailed;
  }
  return Step::kDone;
}

SizePoller::Step SizePoller::readSchemas() {
  auto timer = schemas_timer_->Start("Delay reading schema size metrics");
  auto err = src_.Read(schemas_sql_, 4, [&](const Row& r) {
    if (allAbsent(r, 3)) return;
    std::string key = component(r.name, o_);
    // The agent's own schema and the default one say nothing about the
    // application's data layout.
    if (key == "public" || key == "quorvantide") return;
    schema_names_.insert(std::string(core::TrimAsciiSpace(r.name)));
    auto& d = schemas_[key];
    d.data = core::AddSaturating(d.data, val(r, 0));
    d.index = core::AddSaturating(d.index, val(r, 1));
    d.total = core::AddSaturating(d.total, val(r, 2));
  });
  timer.Done();
  if (timer.Exceeded()) return Step::kExceeded;
  if (err) {
    reportReadError(*err, "getSizeMetrics schema query failed:", "getSizeMetrics schema fetch failed:");
    schemas_.clear();
    schema_names_.clear();
    return GaveWayToLock(*err) ? Step::kGaveWay : Step::kFailed;
  }
  return Step::kDone;
}

void SizePoller::offerSchemaTags() {
  if (!q_.tags || o_.max_schema_tags <= 0) return;
  api_client::TagsPayload p;
  p.Additions.emplace();
  // Between one and max-schema-tags names become tags. Otherwise the source
  // still answers, with no tags: in mirror mode the synchroniser waits until
  // every registered source has spoken, and a poller that never did would
  // hold back every other tag of the host (and leave stale schema tags) for
  // as long as it runs.
  if (schema_names_.size() <= static_cast<size_t>(o_.max_schema_tags)) {
    for (const auto& name : schema_names_) p.Additions->push_back(api_client::Tag{name, ""});
  }
  auto ch = *q_.tags;
  (void)ch.Send(std::move(p));  // waits for room; the synchroniser keeps the latest
}

SizePoller::Step SizePoller::readDatabases() {
  auto timer = dbs_timer_->Start("Delay reading database size metrics");
  auto err = src_.Read(dbs_sql_, 2, [&](const Row& r) {
    if (!r.v[0]) return;
    auto& s = dbs_[component(r.name, o_)];
    s = core::AddSaturating(s, *r.v[0]);
  });
  timer.Done();
  if (timer.Exceeded()) return Step::kExceeded;
  if (err) {
    reportReadError(*err, "getSizeMetrics database query failed:", "getSizeMetrics database fetch failed:");
    dbs_.clear();
    return GaveWayToLock(*err) ? Step::kGaveWay : Step::kFailed;
  }
  return Step::kDone;
}

bool SizePoller::sendSamples(core::ts::Ts t) {
  auto m = q_.metrics;
  if (!m.Send(MakeSizeDataSample("tables", tables_, o_.host_id, t, o_.top_table_limit))) return false;
  if (!m.Send(MakeSizeDataSample("schemas", schemas_, o_.host_id, t, o_.top_schema_limit))) return false;
  if (counters_ && !m.Send(MakeStatDataSample(counters_map_, o_.host_id, t, o_.top_table_limit))) {
    return false;
  }
  return m.Send(MakeSample("dbs", dbs_, o_.host_id, t, o_.top_schema_limit));
}

bool SizePoller::Tick(core::WallTime now) {
  const core::ts::Ts t = core::ts::FromTime(now);
  if (state_) {
    if (!o_.table_sizes_true || errors_ == 0) {
      state_->Ok();
    } else {
      state_->Error("");
    }
  }
  if (queried_last_tick_ && o_.clear_snapshot) src_.ClearSnapshot();
  queried_last_tick_ = false;
  if (errors_ >= o_.errors_size_abort) {
    // Switched off for good by failures: the wrapper's exit must read as
    // "Exited", not as the clean stop ("ExitedOK") that the last "OK" of the
    // optional mode would make of it.
    if (state_) state_->Error("");
    logging::Warnln("getSizeMetrics too many errors; exiting");
    sendEvent(q_, abortEvent(now, o_.host_id, kSizeAbortType,
                             "Too many errors. Disabling database size metrics"));
    return false;
  }
  const int64_t tick = tick_++;
  if (tick % every_ != 0) return sendSamples(t);

  queried_last_tick_ = true;
  tables_.clear();
  counters_map_.clear();
  schemas_.clear();
  schema_names_.clear();
  dbs_.clear();
  // Counted once per cycle before its first query and reset only by a cycle
  // that completes, so the counter is the number of failing cycles in a row.
  ++errors_;
  auto run = [&](Step s) {
    if (s == Step::kExceeded) exceeded();
    return s;
  };
  if (version_again_) readVersionAgain();
  Step s = run(readTables());
  if (s == Step::kDone && counters_) s = run(readCounters());
  if (s == Step::kDone) s = run(readSchemas());
  if (s == Step::kDone) offerSchemaTags();
  if (s == Step::kDone) s = run(readDatabases());
  if (s == Step::kExceeded) return false;
  // A relation held by an application's DDL says nothing of the reads
  // themselves: such a cycle is not one of the failing cycles in a row that
  // switch the poller off, however long the DDL lasts; a later one reads.
  if (s == Step::kGaveWay) --errors_;
  if (s != Step::kDone) return true;
  if (!sendSamples(t)) return false;
  errors_ = 0;
  return true;
}

// ---- index poller ----

IndexPoller::IndexPoller(Source& src, Queues q, checkin::StatePtr state, Options o)
    : src_(src), q_(std::move(q)), state_(std::move(state)), o_(std::move(o)) {
  every_ = EveryTicks(o_.get_table_interval);
  timer_ = abortTimer(o_, kIndexAbortType, "index metrics");
}

void IndexPoller::Prepare() {
  if (auto st = src_.Probe(kIndexesHelper, 2); !st) {
    logging::Printf("unable to find func %s: %s, switching to query instead", "get_indexsizes()",
                    st.error().text());
  } else {
    sql_ = kIndexesHelper;
  }
}

bool IndexPoller::Tick(core::WallTime now) {
  const core::ts::Ts t = core::ts::FromTime(now);
  if (state_) {
    if (!o_.index_sizes_true || errors_ == 0) {
      state_->Ok();
    } else {
      state_->Error("");
    }
  }
  if (errors_ >= o_.errors_size_abort) {
    if (state_) state_->Error("");  // as the size poller: not a clean stop
    logging::Warnln("getIndexMetrics too many errors; exiting");
    sendEvent(q_, abortEvent(now, o_.host_id, kIndexAbortType, "Too many errors. Disabling index metrics"));
    return false;
  }
  const int64_t tick = tick_++;
  auto m = q_.metrics;
  if (tick % every_ != 0) return m.Send(MakeSample("indexes", last_, o_.host_id, t, o_.top_table_limit));

  SizeMap fresh;
  auto timer = timer_->Start("Delay reading index size metrics");
  auto err = src_.Read(sql_, 2, [&](const Row& r) {
    if (!r.v[0]) return;
    auto& s = fresh[component(r.name, o_)];
    s = core::AddSaturating(s, *r.v[0]);
  });
  timer.Done();
  if (timer.Exceeded()) {
    if (state_) {
      if (o_.index_sizes_true) {
        state_->Error("");
      } else {
        state_->Ok();
      }
    }
    return false;
  }
  if (err) {
    reportReadError(*err, "getIndexMetrics index query failed:", "getIndexMetrics index fetch failed:");
    // Not a failing cycle when an application's DDL held an index (as above).
    if (!GaveWayToLock(*err)) ++errors_;
    return true;
  }
  last_ = std::move(fresh);
  if (!m.Send(MakeSample("indexes", last_, o_.host_id, t, o_.top_table_limit))) return false;
  errors_ = 0;
  return true;
}

// ---- loops ----

void GetSizeMetrics(Source& src, Queues q, core::Chan<core::WallTime> ticks,
                    const checkin::StatePtr& state, const Options& o) {
  SizePoller p(src, std::move(q), state, o);
  p.Prepare();
  while (auto now = ticks.Receive()) {
    if (!p.Tick(*now)) return;
  }
}

void GetIndexMetrics(Source& src, Queues q, core::Chan<core::WallTime> ticks,
                     const checkin::StatePtr& state, const Options& o) {
  IndexPoller p(src, std::move(q), state, o);
  p.Prepare();
  while (auto now = ticks.Receive()) {
    if (!p.Tick(*now)) return;
  }
}

}  // namespace agents::ri_rizar_oreruru::sizes
