// cycle_test.cc: the activity cycle, the statement plans, the lock throttle
// and the lock charging, fed with rows and times (no server).
#include <gtest/gtest.h>

#include "agents/ri-rizar-oreruru/activity/activity.h"
#include "core/digest/pgsql/pgsql.h"
#include "core/ident/ident.h"
#include "testlib/logcapture/log_capture.h"

namespace agents::ri_rizar_oreruru::activity {
namespace {

using namespace std::chrono_literals;

const core::WallTime kTick = core::WallTime(1'700'000'000s);
const core::SteadyTime kSteady = core::SteadyTime(1'000s);  // the steady clock at kTick

sql::Time srv(core::Duration ago) { return sql::Time::FromSys(kTick - ago); }

sql::NullString s(std::string v) { return {std::move(v), true}; }
sql::NullTime tm(core::Duration ago) { return {srv(ago), true}; }

// A row as a server at kTick reports it.
RowValues row(std::string state, std::string query, core::Duration in_state = 2s,
              core::Duration running = 2s, int64_t pid = 0) {
  RowValues r;
  r.now = tm(0s);
  if (!state.empty()) r.state = s(std::move(state));
  r.query = s(std::move(query));
  r.query_start = tm(running);
  r.state_change = tm(in_state);
  r.user = s("app");
  r.database = s("shop");
  if (pid > 0) r.pid = {pid, true};
  return r;
}

uint64_t idOf(std::string text) {
  auto d = core::digest::pgsql::Digest(text);
  return core::ident::IDFromString(d.digest);
}

std::map<std::string, double> points(const core::telemetry::Sample& s) {
  std::map<std::string, double> m;
  for (const auto& [k, v] : *s.Points) m[k] = v.Value;
  return m;
}

core::telemetry::Sample sampleOf(Cycle& c) {
  auto smp = core::telemetry::NewSample(1, core::ts::FromTime(kTick));
  c.AddHead(smp);
  c.AddTail(smp);
  return smp;
}

TEST(ActivityPlan, DirectLayouts) {
  RowValues t;
  Plan now = PlanDirect({"datid", "datname", "pid", "usename", "application_name", "client_addr",
                         "client_port", "backend_start", "xact_start", "query_start", "state_change",
                         "wait_event_type", "wait_event", "state", "backend_xid", "query",
                         "backend_type", "now"},
                        t);
  EXPECT_EQ(now.query,
            "SELECT datname, pid, usename, application_name, client_addr, client_port, xact_start, "
            "query_start, state_change, CONCAT(wait_event_type, '_', wait_event) AS waiting, state, "
            "query, backend_type, now() AS now FROM pg_stat_activity WHERE backend_start IS NOT NULL");
  EXPECT_EQ(now.dests.size(), 14u);
  EXPECT_EQ(now.pid_column, "pid");
  EXPECT_EQ(now.waiting_expr, "wait_event_type IS NOT DISTINCT FROM 'Lock'");

  Plan old = PlanDirect({"datname", "procpid", "usename", "current_query", "waiting", "xact_start",
                         "query_start", "now"},
                        t);
  EXPECT_EQ(old.query,
            "SELECT datname, procpid AS pid, usename, current_query, waiting, xact_start, query_start, "
            "now() AS now FROM pg_stat_activity WHERE backend_start IS NOT NULL");
  EXPECT_EQ(old.pid_column, "procpid");
  EXPECT_EQ(old.waiting_expr, "waiting");
  EXPECT_EQ(DirectBlockersQuery(old.pid_column, old.waiting_expr).find("{"), std::string::npos);
  EXPECT_NE(DirectBlockersQuery("pid", now.waiting_expr)
                .find("NOT a.wait_event_type IS NOT DISTINCT FROM 'Lock' AND a.xact_start IS NOT NULL"),
            std::string::npos);

  const std::vector<std::pair<size_t, std::string>> kHelper = {
      {11, "SELECT c1,c2,c3,c4,c5,c6,c7,c8,c9,c10,c11 FROM quorvantide.get_processlist()"},
      {12, "SELECT c1,c2,c3,c4,c5,c6,c7,c8,c9,c10,c11,c12 FROM quorvantide.get_processlist()"},
      {13, "SELECT c1,c2,c3,c4,c5,c6,c7,c8,c9,c10,c11,c12,c13 FROM quorvantide.get_processlist()"},
      {14, "SELECT c1,c2,c3,c4,c5,c6,c7,c8,c9,c10,c11,c12,c13 FROM quorvantide.get_processlist()"}};
  for (const auto& [n, q] : kHelper) {
    Plan h = PlanHelper(n, t);
    EXPECT_EQ(h.query, q);
    EXPECT_EQ(h.has_pid, n >= 12);
    EXPECT_EQ(h.dests.size(), std::min<size_t>(n, 13));
  }
}

// Since PostgreSQL 10 every idle client waits on "Client_ClientRead": only
// lock waits count, else idle sessions inflate xact_waiting and the detector
// skips the usual blocker.
TEST(ActivityWaiting, OnlyLockWaitsCount) {
  const std::vector<std::pair<std::optional<std::string>, bool>> kCases = {
      {std::nullopt, false}, {"_", false}, {"f", false}, {"false", false}, {"t", true}, {"true", true},
      {"Lock_relation", true}, {"Lock_transactionid", true}, {"Client_ClientRead", false},
      {"Timeout_PgSleep", false}, {"LWLock_WALWrite", false}, {"BufferPin_BufferPin", false},
      {"Activity_WalWriterMain", false}};
  for (const auto& [w, want] : kCases) {
    sql::NullString v;
    if (w) v = s(*w);
    EXPECT_EQ(IsWaiting(v), want) << w.value_or("null");
  }
}

TEST(ActivityCycle, StatesUsersQueriesAndTransactions) {
  Cycle c(Options{.host_id = 1});
  c.Begin();
  for (int i = 0; i < 3; ++i) c.Row(row("active", "select pg_sleep(8)", 3s, 3s), kTick);
  RowValues idle = row("idle", "select 1", 10s, 10s);
  idle.waiting = s("Client_ClientRead");
  idle.user = s("Report_User");
  c.Row(idle, kTick);
  idle.user = s("Report_User");
  c.Row(idle, kTick);
  RowValues aborted = row("idle in transaction (aborted)", "SELECT 1/0;", 1s, 1s);
  aborted.xact_start = tm(5s);
  c.Row(aborted, kTick);
  RowValues old_idle = row("", "<IDLE> in transaction", 0s, 0s);
  old_idle.state_change = {};
  old_idle.xact_start = tm(5s);
  c.Row(old_idle, kTick);
  RowValues inferred = row("", "SELECT 1", 0s, 0s);
  inferred.state_change = {};
  inferred.user = s(std::string(40, 'x'));
  c.Row(inferred, kTick);

  auto p = points(sampleOf(c));
  const std::string q = core::ident::Hex(idOf("select pg_sleep(8)"));
  EXPECT_EQ(q, "8093eda36931fe83");  // the first column `sqldigest` prints for that statement
  EXPECT_EQ(p["pgsql.processlist.rows.total.count"], 8);
  EXPECT_EQ(p["pgsql.processlist.state.active.count"], 3);
  EXPECT_EQ(p["pgsql.processlist.state.active.time_us"], 9'000'000);
  EXPECT_EQ(p["pgsql.processlist.state.idle.count"], 2);
  EXPECT_EQ(p["pgsql.processlist.state.idle_in_transaction_aborted_.count"], 1);
  EXPECT_EQ(p["pgsql.processlist.state.idle_in_transaction.count"], 1);
  EXPECT_EQ(p["pgsql.processlist.state.null.count"], 1);
  EXPECT_EQ(p["pgsql.processlist.state.null.time_us"], 1);
  EXPECT_EQ(p["pgsql.totals.processlist.state.count"], 8);
  EXPECT_EQ(p["pgsql.processlist.users.report_user.count"], 2);
  EXPECT_EQ(p["pgsql.processlist.users." + std::string(32, 'x') + ".count"], 1);
  EXPECT_EQ(p["pgsql.processlist.query." + q + ".count"], 3);
  EXPECT_EQ(p["pgsql.processlist.query." + q + ".time_us"], 9'000'000);
  EXPECT_EQ(p["pgsql.processlist.query." + core::ident::Hex(idOf("SELECT 1")) + ".count"], 1);
  EXPECT_EQ(p["pgsql.totals.processlist.query.count"], 4);
  EXPECT_EQ(p["pgsql.status.xact_active"], 1);  // the <IDLE> row is not counted
  EXPECT_FALSE(p.contains("pgsql.status.xact_waiting"));  // idle clients do not wait
  auto digests = c.TakeDigests();
  EXPECT_EQ(digests.size(), 4u);
  EXPECT_EQ(digests[0].Id, idOf("select pg_sleep(8)"));
}

// A role name the scrubbing empties gave the metric
// "pgsql.processlist.users..count", one name with an empty component shared
// by every such role; such rows now count in the totals only, and a name
// that keeps something is still reported under what it keeps.
TEST(ActivityCycle, UserNamesScrubbedToNothingCountInTotalsOnly) {
  Cycle c(Options{.host_id = 1});
  c.Begin();
  for (const char* user : {"\xe6\x95\xb0\xe6\x8d\xae", "...", " - ", "\t\n", "a.b c"}) {
    RowValues r = row("idle", "select 1");
    r.user = s(user);
    c.Row(r, kTick);
  }
  auto p = points(sampleOf(c));
  for (const auto& [name, value] : p) EXPECT_EQ(name.find(".."), std::string::npos) << name;
  EXPECT_EQ(p["pgsql.processlist.users.a_b_c.count"], 1);
  EXPECT_EQ(p["pgsql.totals.processlist.users.count"], 5);
  EXPECT_EQ(p["pgsql.totals.processlist.users.time_us"], 10'000'000);
}

// Time sums over many long-idle backends (here six whose state changed when
// the server's clock still read 1970, 53 years before the tick) pass what a
// sum in nanoseconds holds: they stop at its top instead of wrapping below 0.
TEST(ActivityCycle, TimeSumsBeyondTheirRangeStayAtTheTop) {
  Cycle c(Options{.host_id = 1});
  c.Begin();
  const core::Duration since_1970 = kTick.time_since_epoch();
  for (int i = 0; i < 6; ++i) c.Row(row("idle", "select 1", since_1970, since_1970), kTick);
  c.Row(row("active", "select pg_sleep(8)", 3s, 3s), kTick);
  auto p = points(sampleOf(c));
  const double top = static_cast<double>(core::Duration::max().count()) / 1000.0;
  for (const char* name : {"pgsql.processlist.state.idle.time_us", "pgsql.totals.processlist.state.time_us",
                           "pgsql.processlist.users.app.time_us", "pgsql.totals.processlist.users.time_us"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(p[name], top);
  }
  EXPECT_EQ(p["pgsql.processlist.state.active.time_us"], 3'000'000);
  EXPECT_EQ(p["pgsql.processlist.state.idle.count"], 6);
}

TEST(ActivityCycle, WaitsLongWaitersAndVacuumMaxima) {
  Cycle c(Options{.host_id = 1, .vacuum_thresholds = {{"info", 1min}}});
  c.SetBackendKeys(true);
  c.Begin();
  RowValues blocked = row("active", "select * from t", 3s, 3s, 11);
  blocked.waiting = s("Lock_relation");
  c.Row(blocked, kTick);
  RowValues idle_tx = row("idle in transaction", "LOCK TABLE t", 5s, 6s, 12);
  idle_tx.waiting = s("Lock_transactionid");
  c.Row(idle_tx, kTick);
  c.Row(row("active", "autovacuum: VACUUM ANALYZE public.orders", 2min, 2min, 13), kTick);
  c.Row(row("active", "VACUUM ANALYZE big", 3min, 3min, 14), kTick);
  EXPECT_EQ(c.LongWaiters(), (std::map<uint64_t, bool>{{11, true}, {12, false}}));
  EXPECT_EQ(c.BackendQueryIds().at(11), idOf("select * from t"));
  auto p = points(sampleOf(c));
  EXPECT_EQ(p["pgsql.processlist.waiting_queries.active.count"], 1);
  EXPECT_EQ(p["pgsql.processlist.waiting_queries.idle.count"], 1);
  EXPECT_EQ(p["pgsql.status.xact_waiting.lock_relation"], 1);
  EXPECT_EQ(p["pgsql.status.xact_waiting.lock_transactionid"], 1);
  EXPECT_EQ(p["pgsql.status.xact_waiting"], 2);
  EXPECT_EQ(p["pgsql.status.max_running_auto_vacuum.time_us"], 120'000'000);
  EXPECT_EQ(p["pgsql.status.max_running_manual_vacuum.time_us"], 180'000'000);
  EXPECT_EQ(p["pgsql.status.max_running_vacuum.time_us"], 180'000'000);
  // The idle-in-transaction statement is counted once, when it changed.
  EXPECT_EQ(p["pgsql.processlist.query." + core::ident::Hex(idOf("LOCK TABLE t")) + ".count"], 1);
  c.Housekeep(kTick, kSteady);
  c.Begin();
  c.Row(idle_tx, kTick + 1s);
  auto p2 = points(sampleOf(c));
  EXPECT_FALSE(p2.contains("pgsql.processlist.query." + core::ident::Hex(idOf("LOCK TABLE t")) + ".count"));
}

// The vacuum maxima come from the server's clock: an agent clock an hour
// ahead changes nothing.
TEST(ActivityCycle, VacuumMaximaIgnoreTheAgentClock) {
  Cycle c(Options{});
  c.Begin();
  c.Row(row("active", "vacuum t", 3s, 3s), kTick + 1h);
  EXPECT_EQ(points(sampleOf(c))["pgsql.status.max_running_manual_vacuum.time_us"], 3'000'000);
}

// A statement that started after the server's `now` (after the agent's
// statement began, before the activity snapshot; or under a server clock set
// back) has run a moment: its query time is never negative.
TEST(ActivityCycle, QueryStartAfterNowIsNoNegativeTime) {
  struct Case {
    const char* what;
    core::Duration running;  // now minus query start
    double want_us;
  };
  const Case cases[] = {
      {"started 40 us after now", -40us, 1},
      {"server clock set back an hour", -1h, 1},
      {"started 2 s before now", 2s, 2'000'000},
  };
  for (const auto& tc : cases) {
    Cycle c(Options{});
    c.Begin();
    c.Row(row("active", "vacuum t", 0s, tc.running), kTick);
    auto p = points(sampleOf(c));
    const std::string q = "pgsql.processlist.query." + core::ident::Hex(idOf("vacuum t"));
    EXPECT_EQ(p[q + ".count"], 1) << tc.what;
    EXPECT_EQ(p[q + ".time_us"], tc.want_us) << tc.what;
    EXPECT_EQ(p["pgsql.totals.processlist.query.time_us"], tc.want_us) << tc.what;
    EXPECT_GE(p["pgsql.status.max_running_manual_vacuum.time_us"], 0) << tc.what;
  }
}

TEST(ActivityCycle, LongRunningQueryOncePerStatement) {
  Cycle c(Options{.host_id = 5, .long_running_threshold = 5s});
  c.SetBackendKeys(true);
  auto cycle = [&](const RowValues& r) {
    c.Begin();
    c.Row(r, kTick);
    c.Housekeep(kTick, kSteady);
    return c.TakeEvents();
  };
  RowValues r = row("active", "select pg_sleep(12)", 6s, 6s, 42);
  auto evs = cycle(r);
  ASSERT_EQ(evs.size(), 1u);
  const uint64_t id = idOf("select pg_sleep(12)");
  EXPECT_EQ(evs[0].Type, "Long Running Query");
  EXPECT_EQ(evs[0].Level, "info");
  EXPECT_EQ(evs[0].Digest, id);
  EXPECT_EQ(evs[0].Host, 5u);
  EXPECT_EQ(evs[0].Duration, 6.0);
  EXPECT_EQ(evs[0].Start, 1'700'000'000u);
  EXPECT_EQ(evs[0].Metric, "host.queries.q." + core::ident::Hex(id) + ".time_us");
  EXPECT_EQ(evs[0].Message, "Query " + core::ident::Hex(id) +
                                " on database 'shop' from user 'app' has been running for 6 seconds.");
  EXPECT_TRUE(cycle(row("active", "select pg_sleep(12)", 7s, 7s, 42)).empty());  // not per tick
  EXPECT_TRUE(cycle(row("active", "select 1", 0s, 0s, 42)).empty());             // a short one
  RowValues again = row("active", "select pg_sleep(12)", 6s, 6s, 42);
  again.user = {};
  again.database = s("");
  evs = cycle(again);
  ASSERT_EQ(evs.size(), 1u);  // a new long statement: a new event
  EXPECT_EQ(evs[0].Message, "Query " + core::ident::Hex(id) + " has been running for 6 seconds.");

  // Without the lock detector no backend has a key: no event.
  Cycle off(Options{.long_running_threshold = 5s});
  off.Begin();
  off.Row(r, kTick);
  off.Housekeep(kTick, kSteady);
  EXPECT_TRUE(off.TakeEvents().empty());
  EXPECT_TRUE(off.LongWaiters().empty());
}

// With track_activity_query_size below a statement's leading comment the
// server shows that comment alone, cut: no statement to digest. Two such
// statements are not one query (of the empty digest's id), with its own
// metrics, digest and "Long Running Query" events; they are running
// statements of no query, counted in the totals, still waiting backends.
TEST(ActivityCycle, AStatementCutWithinItsCommentIsNoQuery) {
  const std::string comment =
      "/* controller:orders,action:index,traceparent:00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-";
  const std::vector<std::string> cut = {comment, "-- a comment line cut before its end",
                                        "/* app:shop */ /* second comment, cut"};
  Cycle c(Options{.host_id = 1, .long_running_threshold = 5s});
  c.SetBackendKeys(true);
  c.Begin();
  int64_t pid = 20;
  for (const auto& text : cut) {
    RowValues r = row("active", text, 9s, 9s, ++pid);
    r.waiting = s("Lock_relation");
    c.Row(r, kTick);
  }
  // An idle transaction's cut statement: no query either.
  c.Row(row("idle in transaction", comment, 9s, 9s, ++pid), kTick);
  c.Row(row("active", "select 1", 9s, 9s, ++pid), kTick);  // shown whole
  c.Housekeep(kTick, kSteady);
  auto p = points(sampleOf(c));
  const std::string empty = "pgsql.processlist.query." + core::ident::Hex(core::ident::IDFromString(""));
  EXPECT_FALSE(p.contains(empty + ".count"));
  EXPECT_FALSE(p.contains("pgsql.processlist.query.0000000000000000.count"));
  EXPECT_EQ(p["pgsql.processlist.query." + core::ident::Hex(idOf("select 1")) + ".count"], 1);
  EXPECT_EQ(p["pgsql.totals.processlist.query.count"], 4);
  EXPECT_EQ(p["pgsql.processlist.waiting_queries.active.count"], 3);
  auto events = c.TakeEvents();
  ASSERT_EQ(events.size(), 1u);  // the statement shown whole
  EXPECT_EQ(events[0].Digest, idOf("select 1"));
  auto digests = c.TakeDigests();
  ASSERT_EQ(digests.size(), 1u);
  EXPECT_EQ(digests[0].Id, idOf("select 1"));
  EXPECT_EQ(c.BackendQueryIds().size(), 1u);
}

// A backend seen running one statement and then one the server shows only as
// its cut leading comment (running, or idle in a transaction after it) runs
// no known query: the locks it holds or waits for are charged to no query,
// not to the statement it ran before, which has ended.
TEST(ActivityCycle, ACutStatementLeavesNoEarlierQueryToItsBackend) {
  const std::string cut = "/* controller:orders,traceparent:00-4bf92f3577b34da6a3ce929d0e0e4736-00f0";
  Cycle c(Options{.host_id = 1});
  c.SetBackendKeys(true);
  for (const char* state : {"active", "idle in transaction"}) {
    SCOPED_TRACE(state);
    c.Begin();
    c.Row(row("active", "select 1", 2s, 2s, 31), kTick);
    c.Housekeep(kTick, kSteady);
    ASSERT_EQ(c.BackendQueryIds().at(31), idOf("select 1"));
    c.Begin();
    RowValues r = row(state, cut, 2s, 2s, 31);
    r.waiting = s("Lock_relation");
    c.Row(r, kTick);
    c.Housekeep(kTick, kSteady);
    EXPECT_FALSE(c.BackendQueryIds().contains(31));
    auto smp = core::telemetry::NewSample(1, core::ts::Ts(1));
    Locks::ChargeBlockers(c.LongWaiters(), c.BackendQueryIds(), {{31, 2}}, smp);
    EXPECT_EQ(points(smp), (std::map<std::string, double>{}));
  }
}

// A parallel query shows its statement, start and transaction on the
// leader's row and on every worker's: the query runs once, with one event.
TEST(ActivityCycle, ParallelWorkersAreNotQueriesOfTheirOwn) {
  Cycle c(Options{.host_id = 1, .long_running_threshold = 5s});
  c.SetBackendKeys(true);
  c.Begin();
  const std::string text = "select count(*) from big";
  for (int64_t pid = 100; pid < 105; ++pid) {
    RowValues r = row("active", text, 9s, 9s, pid);
    r.xact_start = tm(9s);
    r.backend_type = s(pid == 100 ? "client backend" : "parallel worker");
    if (pid == 104) r.waiting = s("Lock_relation");
    c.Row(r, kTick);
  }
  c.Housekeep(kTick, kSteady);
  auto p = points(sampleOf(c));
  const std::string q = "pgsql.processlist.query." + core::ident::Hex(idOf(text));
  EXPECT_EQ(p[q + ".count"], 1);
  EXPECT_EQ(p[q + ".time_us"], 9'000'000);
  EXPECT_EQ(p["pgsql.totals.processlist.query.count"], 1);
  EXPECT_EQ(p["pgsql.status.xact_active"], 1);
  EXPECT_FALSE(p.contains("pgsql.status.xact_waiting"));
  EXPECT_EQ(c.TakeEvents().size(), 1u);
  EXPECT_EQ(c.TakeDigests().size(), 1u);
  EXPECT_EQ(c.BackendQueryIds().size(), 1u);
  // Every worker is still a backend: in the rows, its state and its user.
  EXPECT_EQ(p["pgsql.processlist.rows.total.count"], 5);
  EXPECT_EQ(p["pgsql.processlist.state.active.count"], 5);
  EXPECT_EQ(p["pgsql.processlist.users.app.count"], 5);
}

// A standby's or subscriber's walsender streams for as long as it is
// connected: a backend in its state, not a running statement.
TEST(ActivityCycle, WalsendersAreNotRunningStatements) {
  Cycle c(Options{.host_id = 1, .long_running_threshold = 5s});
  c.SetBackendKeys(true);
  c.Begin();
  const std::vector<std::string> kTexts = {"START_REPLICATION 0/3000000 TIMELINE 1",
                                           "START_REPLICATION SLOT \"sub\" LOGICAL 0/0 (proto_version '3')"};
  int64_t pid = 200;
  for (const auto& text : kTexts) {
    RowValues r = row("active", text, 72h, 72h, ++pid);
    r.backend_type = s("walsender");
    c.Row(r, kTick);
  }
  c.Housekeep(kTick, kSteady);
  auto p = points(sampleOf(c));
  EXPECT_EQ(p["pgsql.processlist.state.active.count"], 2);
  EXPECT_EQ(p["pgsql.totals.processlist.query.count"], 0);
  EXPECT_EQ(p["pgsql.totals.processlist.query.time_us"], 0);
  EXPECT_TRUE(c.TakeEvents().empty());
  EXPECT_TRUE(c.TakeDigests().empty());
}

// A walsender that serves a database also runs SQL (a subscription's first
// copy of a table): that is a running statement, long-running like any
// other; only the replication commands are not.
TEST(ActivityCycle, SqlInAWalsenderIsARunningStatement) {
  struct Case {
    std::string text;
    bool statement;
  };
  const std::vector<Case> kCases = {
      {"COPY public.big (a, b) TO STDOUT", true},
      {"select pg_sleep(60)", true},
      {"showcase()", true},
      {"  start_replication slot \"sub\" logical 0/0", false},
      {"BASE_BACKUP (LABEL 'x')", false},
      {"CREATE_REPLICATION_SLOT \"s\" LOGICAL pgoutput", false},
      {"IDENTIFY_SYSTEM", false},
      {"SHOW wal_segment_size", false},
  };
  for (const auto& k : kCases) {
    Cycle c(Options{.host_id = 1, .long_running_threshold = 5s});
    c.SetBackendKeys(true);
    c.Begin();
    RowValues r = row("active", k.text, 2h, 2h, 300);
    r.backend_type = s("walsender");
    c.Row(r, kTick);
    c.Housekeep(kTick, kSteady);
    auto p = points(sampleOf(c));
    EXPECT_EQ(p["pgsql.totals.processlist.query.count"], k.statement ? 1 : 0) << k.text;
    EXPECT_EQ(c.TakeEvents().size(), k.statement ? 1u : 0u) << k.text;
    EXPECT_EQ(p["pgsql.processlist.state.active.count"], 1) << k.text;
  }
}

TEST(ActivityCycle, ClientCacheAndAutovacuumTracker) {
  clientmeta::Cache cache([] { return 10; });
  Cycle c(Options{.host_id = 1, .vacuum_thresholds = {{"info", 1min}}, .client_meta = &cache,
                  .cache_clients = true});
  c.SetBackendKeys(true);
  RowValues client = row("idle", "select 1");
  client.client_addr = s("2001:db8::1");
  client.client_port = {5433, true};
  RowValues worker = row("active", "autovacuum: VACUUM public.orders", 0s, 0s, 7);
  for (int i = 0; i <= 61; ++i) {
    c.Begin();
    c.Row(client, kTick + std::chrono::seconds(i));
    c.Row(worker, kTick + std::chrono::seconds(i));
    c.Housekeep(kTick + std::chrono::seconds(i), kSteady + std::chrono::seconds(i));
    auto evs = c.TakeEvents();
    EXPECT_EQ(evs.size(), i == 60 ? 1u : 0u) << i;
    if (!evs.empty()) {
      EXPECT_EQ(evs[0].Message, "autovacuum for public.orders has been running for 1m0s");
    }
  }
  EXPECT_EQ(cache.GetClientMeta("[2001:db8::1]:5433"), (clientmeta::Meta{"app", "shop"}));
}

// 101 long waiters for 140 ticks: the detector runs on ticks 1, 68 and 134;
// 100 waiters resume it at once.
TEST(LockThrottle, RunsOnceIn66TicksUnderOverload) {
  testlib::LogCapture log(4);
  LockThrottle th;
  std::vector<int> ran;
  for (int tick = 1; tick <= 140; ++tick) {
    if (th.Allow(101)) ran.push_back(tick);
  }
  EXPECT_EQ(ran, (std::vector<int>{1, 68, 134}));
  EXPECT_EQ(log.Grep("too many (101 > 100) long-running queries, throttling Lock Detector").size(), 1u);
  EXPECT_EQ(log.Grep("resuming Lock Detector for a single tick, still in overload condition (101 > 100)").size(),
            2u);
  EXPECT_TRUE(th.Allow(100));
  EXPECT_EQ(log.Grep("resuming Lock Detector; currently 100 <= 100 long-running queries").size(), 1u);
  EXPECT_EQ(th.Counter(), 0);
  EXPECT_TRUE(th.Allow(0));
}

TEST(LockCharging, LockAndLockedMetrics) {
  const std::map<uint64_t, bool> waiters = {{11, true}, {12, true}, {13, false}};
  const std::unordered_map<uint64_t, uint64_t> ids = {{11, 0xabc}, {12, 0xabc}, {13, 0xdef}, {20, 0x123}};
  EXPECT_EQ(Locks::PidList(waiters), "11,12,13");
  auto smp = core::telemetry::NewSample(1, core::ts::Ts(1));
  Locks::ChargeBlockers(waiters, ids, {{20, 3}, {21, 5}, {0, 2}, {20, 0}}, smp);
  EXPECT_EQ(points(smp), (std::map<std::string, double>{
                             {"pgsql.processlist.query.0000000000000123.lock", 3},
                             {"pgsql.totals.processlist.query.lock", 3},
                             {"pgsql.processlist.query.0000000000000abc.locked", 2},
                             {"pgsql.totals.processlist.query.locked", 2}}));
  auto none = core::telemetry::NewSample(1, core::ts::Ts(1));
  Locks::ChargeBlockers({{13, false}}, ids, {{21, 5}}, none);
  EXPECT_EQ(none.GetNumMetrics(), 0u);

  auto lm = core::telemetry::NewSample(1, core::ts::Ts(1));
  Locks::AddLockMetricRows({{"relation", "f", 4, 2500000}, {"virtualxid", "t", 2, 10}}, lm);
  EXPECT_EQ(points(lm), (std::map<std::string, double>{{"pgsql.locks.relation.awaited.count", 4},
                                                       {"pgsql.locks.relation.awaited.wait_us", 2500000},
                                                       {"pgsql.locks.virtualxid.held.count", 2},
                                                       {"pgsql.locks.virtualxid.held.wait_us", 10}}));
}

}  // namespace
}  // namespace agents::ri_rizar_oreruru::activity
