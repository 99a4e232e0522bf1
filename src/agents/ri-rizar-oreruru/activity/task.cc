// task.cc: the activity poller's set-up (direct and helper modes, with the
// lock set-up) and its task body.
#include "agents/action/action.h"
#include "agents/common/errlogger.h"
#include "agents/queries/digest_queue.h"
#include "agents/ri-rizar-oreruru/activity/activity.h"
#include "agents/ri-rizar-oreruru/role/role.h"
#include "agents/ri-rizar-oreruru/statements/prefix.h"
#include "agents/ri-rizar-oreruru/statements/server.h"
#include "core/format.h"
#include "log/log.h"

namespace agents::ri_rizar_oreruru::activity {
namespace {

using namespace std::chrono_literals;

// A helper function's answer too narrow to read: no retry makes it wider.
const core::Error& errTooFewColumns() {
  static const auto* e = new core::Error(core::Error::Sentinel("too few columns"));
  return *e;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& i : items) {
    if (!out.empty()) out += sep;
    out += i;
  }
  return out;
}

std::string fillList(std::string_view tmpl, std::string_view list) {
  std::string out(tmpl);
  if (size_t at = out.find("%s"); at != std::string::npos) out.replace(at, 2, list);
  return out;
}

// A probe's answer that asking again cannot change: no such column,
// function or relation, no right to it, no schema quorvantide (3F000), or an
// answer too narrow to read. Anything else (the server restarting, a
// statement cut off by the statement timeout while pg_locks was busy, the
// connection lost) did not run, and the probe is made again.
bool probeRefused(const core::Error& e) {
  return e.Is(errTooFewColumns()) || statements::IsDefiniteRefusal(e) || e.code() == "3F000";
}

// Lock probes that could not be run, made again at the next tick: a probe
// that failed at that moment left the lock detector (or the lock metrics)
// off for the agent's life.
struct PendingLocks {
  bool blockers = false;
  bool lock_metrics = false;
  bool Any() const { return blockers || lock_metrics; }
};

// The direct detector's probe; true when it could not be run.
bool probeDirectBlockers(sqlgate::DB& db, const Plan& plan, Locks& locks, common::CurrentError& errs) {
  std::string q = DirectBlockersQuery(plan.pid_column, plan.waiting_expr);
  auto rows = db.Query(statements::QueryPrefix() + fillList(q, "0"));
  if (!rows) {
    if (!probeRefused(rows.error())) {
      errs.Update(rows.error().WrapAs("processlist lock detector probe failed: " + rows.error().text()));
      return true;
    }
    std::vector<std::string> cols(plan.columns.begin(),
                                  plan.columns.empty() ? plan.columns.end() : plan.columns.end() - 1);
    logging::Warnf("disabling processlist lock detector due to query error: %v\npg_stat_activity columns: %v",
                   rows.error().text(), "[" + join(cols, " ") + "]");
    return false;
  }
  (void)rows->Close();
  logging::Println("processlist lock detector enabled");
  locks.SetBlockersQuery(std::move(q));
  return false;
}

// The helper detector's probe; true when it could not be run.
bool probeHelperBlockers(sqlgate::DB& db, Locks& locks, common::CurrentError& errs) {
  auto n = CheckHelperFunc(db, fillList(kHelperBlockersQuery, "0"), 2);
  if (n) {
    locks.SetBlockersQuery(kHelperBlockersQuery);
    return false;
  }
  if (!probeRefused(n.error())) {
    errs.Update(n.error().WrapAs("quorvantide.get_blockers() probe failed: " + n.error().text()));
    return true;
  }
  logging::Warnln("quorvantide.get_blockers() not found, disabling Lock Detector");
  return false;
}

// The helper lock metrics' probe; true when it could not be run.
bool probeHelperLockMetrics(sqlgate::DB& db, Locks& locks, common::CurrentError& errs) {
  auto n = CheckHelperFunc(db, kHelperLockMetricsQuery, 4);
  if (n) {
    locks.SetLockMetricsQuery(kHelperLockMetricsQuery);
    return false;
  }
  if (!probeRefused(n.error())) {
    errs.Update(n.error().WrapAs("quorvantide.get_lockmetrics_v2() probe failed: " + n.error().text()));
    return true;
  }
  logging::Warnln("quorvantide.get_lockmetrics_v2() not found, disabling Lock Metrics");
  return false;
}

// The direct-mode lock set-up: lock metrics always, the detector when asked
// for and its probe passes.
PendingLocks setupDirectLocks(sqlgate::DB& db, const Plan& plan, bool detector, Locks& locks,
                              common::CurrentError& errs) {
  locks.SetLockMetricsQuery(DirectLockMetricsQuery(plan.pid_column));
  if (!detector) return {};
  return {.blockers = probeDirectBlockers(db, plan, locks, errs)};
}

PendingLocks setupHelperLocks(sqlgate::DB& db, bool has_pid, bool detector, Locks& locks,
                              common::CurrentError& errs) {
  PendingLocks p;
  if (detector && has_pid) p.blockers = probeHelperBlockers(db, locks, errs);
  p.lock_metrics = probeHelperLockMetrics(db, locks, errs);
  return p;
}

// The probes of `p` made again; what still could not be run.
PendingLocks retryLocks(sqlgate::DB& db, bool direct, const Plan& plan, Locks& locks, PendingLocks p,
                        common::CurrentError& errs) {
  if (p.blockers) {
    p.blockers = direct ? probeDirectBlockers(db, plan, locks, errs) : probeHelperBlockers(db, locks, errs);
  }
  if (p.lock_metrics) p.lock_metrics = probeHelperLockMetrics(db, locks, errs);
  return p;
}

}  // namespace

Plan PlanDirect(const std::vector<std::string>& columns, RowValues& t) {
  Plan p;
  p.columns = columns;
  p.waiting_expr = "waiting";
  std::vector<std::string> items;
  for (const auto& c : columns) {
    if (c == "now") {
      items.push_back("now() AS now");
      p.dests.emplace_back(&t.now);
    } else if (c == "pid") {
      items.push_back("pid");
      p.dests.emplace_back(&t.pid);
      p.pid_column = "pid";
    } else if (c == "procpid") {
      items.push_back("procpid AS pid");
      p.dests.emplace_back(&t.pid);
      p.pid_column = "procpid";
    } else if (c == "wait_event_type") {
      items.push_back("CONCAT(wait_event_type, '_', wait_event) AS waiting");
      p.dests.emplace_back(&t.waiting);
      // Only a lock wait is waiting: idle clients and sleeps carry wait
      // events too, and a plain '=' would be NULL for a busy backend.
      p.waiting_expr = "wait_event_type IS NOT DISTINCT FROM 'Lock'";
    } else {
      static const std::map<std::string, sql::NullString RowValues::*, std::less<>> kText = {
          {"usename", &RowValues::user},   {"datname", &RowValues::database},
          {"application_name", &RowValues::application},
          {"waiting", &RowValues::waiting}, {"state", &RowValues::state},
          {"current_query", &RowValues::query}, {"query", &RowValues::query},
          {"client_addr", &RowValues::client_addr}, {"backend_type", &RowValues::backend_type}};
      static const std::map<std::string, sql::NullTime RowValues::*, std::less<>> kTime = {
          {"xact_start", &RowValues::xact_start}, {"query_start", &RowValues::query_start},
          {"state_change", &RowValues::state_change}};
      if (auto it = kText.find(c); it != kText.end()) {
        p.dests.emplace_back(&(t.*(it->second)));
      } else if (auto jt = kTime.find(c); jt != kTime.end()) {
        p.dests.emplace_back(&(t.*(jt->second)));
      } else if (c == "client_port") {
        p.dests.emplace_back(&t.client_port);
      } else {
        continue;
      }
      items.push_back(c);
    }
  }
  p.has_pid = !p.pid_column.empty();
  p.query = "SELECT " + join(items, ", ") + " FROM pg_stat_activity WHERE backend_start IS NOT NULL";
  return p;
}

Plan PlanHelper(size_t columns, RowValues& t) {
  Plan p;
  std::string list = "c1,c2,c3,c4,c5,c6,c7,c8,c9,c10,c11";
  p.dests = {&t.application, &t.client_addr, &t.client_port, &t.now,   &t.query,     &t.query_start,
             &t.state,       &t.state_change, &t.user,       &t.waiting, &t.xact_start};
  if (columns >= 12) {
    list += ",c12";
    p.dests.emplace_back(&t.pid);
    p.has_pid = true;
  }
  if (columns >= 13) {
    list += ",c13";
    p.dests.emplace_back(&t.database);
  }
  p.query = kHelperProbe;
  p.query.replace(p.query.find("* FROM"), 6, list + " FROM");
  return p;
}

core::Result<size_t> CheckHelperFunc(sqlgate::DB& db, std::string_view text, size_t min_columns) {
  auto rows = db.Query(statements::QueryPrefix() + std::string(text) + " LIMIT 1");
  if (!rows) return rows.error();
  auto cols = rows->Columns();
  (void)rows->Close();
  if (!cols) return cols.error();
  if (min_columns > 0 && cols->size() < min_columns) {
    return errTooFewColumns().WrapAs(core::Sprintf("got %d<%d columns", cols->size(), min_columns));
  }
  return cols->size();
}

namespace {

enum class SetUp { kReady, kAgain, kOff };

// The poller's set-up: the probe, the plan and the lock set-up. A probe that
// could not be run (the server restarting, a statement timed out, the
// connection lost while the agent starts) is kAgain: the next tick tries
// again, where ending here left the poller off for the agent's life once
// the server was back. An answer the poller cannot use, or a helper
// function missing or closed to the role, is kOff.
SetUp setUp(ActivityEnv& env, sqlgate::DB& db, RowValues& t, Plan& plan, Locks& locks,
            PendingLocks& pending, common::CurrentError& errs, common::CurrentError& lock_errs) {
  if (env.direct) {
    action::Timer timer = action::Start(kActivityTimer, 4s, core::Duration{0});
    auto rows = db.Query(statements::QueryPrefix() + kDirectProbe);
    timer.Done();
    if (!rows) {
      if (env.state) env.state->Error("");
      // No right to the view (taken from PUBLIC): asking again each tick
      // changes nothing and puts an error in the server's log every second.
      if (probeRefused(rows.error())) {
        logging::Warnln("can't query pg_stat_activity:", rows.error().text());
        return SetUp::kOff;
      }
      errs.Update(rows.error().WrapAs("can't query pg_stat_activity: " + rows.error().text()));
      return SetUp::kAgain;
    }
    auto cols = rows->Columns();
    (void)rows->Close();
    if (!cols) {
      if (env.state) env.state->Error("");
      errs.Update(cols.error().WrapAs("can't retrieve pg_stat_activity available columns: " +
                                      cols.error().text()));
      return SetUp::kAgain;
    }
    // Unusable for good: its check-in must say so, or the wrapper's exit
    // would read as a clean stop ("ExitedOK", the feature "Cancelled") while
    // no process list is ever read.
    if (cols->size() < 2) {
      if (env.state) env.state->Error("");
      logging::Warnln("can't retrieve pg_stat_activity available columns:", "fewer than two columns");
      return SetUp::kOff;
    }
    plan = PlanDirect(*cols, t);
    if (plan.has_pid) pending = setupDirectLocks(db, plan, env.options.lock_detector, locks, lock_errs);
    logging::Debugln("Using from pg_stat_activity:",
                     plan.query.substr(7, plan.query.find(" FROM pg_stat_activity") - 7));
    return SetUp::kReady;
  }
  auto n = CheckHelperFunc(db, kHelperProbe, 11);
  if (!n) {
    if (env.state) env.state->Error("");
    // The helpers are not there for this role, and asking again changes
    // nothing.
    if (probeRefused(n.error())) {
      logging::Warnln("non-superuser polling of pg_stat_activity disabled due to error:", n.error().text());
      return SetUp::kOff;
    }
    // Not disabled: made again at the next tick, which its log line says.
    errs.Update(n.error().WrapAs(
        "non-superuser polling of pg_stat_activity could not be checked, trying again: " + n.error().text()));
    return SetUp::kAgain;
  }
  plan = PlanHelper(*n, t);
  pending = setupHelperLocks(db, plan.has_pid, env.options.lock_detector, locks, lock_errs);
  return SetUp::kReady;
}

}  // namespace

void GetPgStatActivity(ActivityEnv env, core::Chan<core::WallTime> ticks) {
  sqlgate::DB& db = *env.db;
  RowValues t;
  Plan plan;
  Locks locks;
  auto errs = common::ErrLogger("getPgStatActivity:", core::Duration{0}, /*sticky=*/true);
  // The lock probes' own: a probe and the cycle failing in turn would each
  // read as a new error to one logger, and log at every tick.
  auto lock_errs = common::ErrLogger("getPgStatActivity:", core::Duration{0}, /*sticky=*/true);
  PendingLocks pending;
  SetUp ready = setUp(env, db, t, plan, locks, pending, errs, lock_errs);
  if (ready == SetUp::kOff) return;

  const uint64_t host = env.options.host_id;
  Cycle cycle(env.options);
  std::string query;
  // What follows a set-up made: the lock detector's keys, the cycle's
  // statement and the digest of "autovacuum".
  auto started = [&] {
    cycle.SetBackendKeys(locks.HasBlockers());
    query = statements::QueryPrefix() + plan.query;
    if (env.digests) {
      api_client::Query q;
      q.Id = cycle.AutovacuumID();
      q.Digest = "autovacuum";
      env.digests->QueueQueryDigest(std::move(q));
    }
  };
  if (ready == SetUp::kReady) started();

  core::Clock& clock = env.clock != nullptr ? *env.clock : core::RealClock();
  while (auto tick = ticks.Receive()) {
    if (ready == SetUp::kAgain) {
      ready = setUp(env, db, t, plan, locks, pending, errs, lock_errs);
      if (ready == SetUp::kOff) return;
      if (ready == SetUp::kAgain) continue;
      started();
    } else if (pending.Any()) {
      pending = retryLocks(db, env.direct, plan, locks, pending, lock_errs);
      cycle.SetBackendKeys(locks.HasBlockers());
    }
    const core::SteadyTime steady = clock.Steady();
    cycle.Begin();
    action::Timer timer = action::Start(kActivityTimer, 4s, core::Duration{0});
    auto rows = db.Query(query);
    timer.Done();
    if (!rows) {
      if (env.state) env.state->Error("");
      role::HandleQueryErr(rows.error(), env.events, host);
      errs.Update(rows.error());
      continue;
    }
    while (rows->Next()) {
      if (auto st = rows->ScanInto(plan.dests); !st) {
        logging::Println(st.error().text());
        continue;
      }
      cycle.Row(t, *tick);
    }
    core::Status fin = rows->Err();
    if (auto closed = rows->Close(); fin.ok() && !closed.ok()) fin = closed;
    // The result is closed here: the lock statements below need the slot.
    if (!fin.ok()) {
      logging::Println(fin.error().text());
      if (cycle.RowsRead() == 0) {
        if (env.state) env.state->Error("");
        (void)cycle.TakeDigests();
        (void)cycle.TakeEvents();
        continue;
      }
    } else {
      cycle.Housekeep(*tick, steady);
    }
    for (auto& q : cycle.TakeDigests()) {
      if (env.digests) env.digests->QueueQueryDigest(std::move(q));
    }

    const core::ts::Ts second = core::ts::FromTime(*tick);
    auto s = core::telemetry::NewSample(host, second);
    cycle.AddHead(s);
    if (locks.AddProcesslistLocks(cycle.LongWaiters(), cycle.BackendQueryIds(), db, s) &&
        locks.HasLockMetrics()) {
      locks.AddLockMetrics(db, s);
    }
    if (auto active = cycle.AddTail(s); active && env.conc_obs) {
      if (!env.conc_obs->TrySend(faultloop::Observation{*active, second})) {
        logging::Println("unable to send conc to fault detection channel");
      }
    }
    for (auto& ev : cycle.TakeEvents()) {
      if (env.events) env.events->Send(std::move(ev));
    }
    if (env.metrics && !env.metrics->Send(std::move(s))) return;
    // A lock probe still to be made again: the process list alone is no
    // clean tick.
    if (env.state) {
      if (pending.Any()) {
        env.state->Error("");
      } else {
        env.state->Ok();
      }
    }
  }
}

}  // namespace agents::ri_rizar_oreruru::activity
