// server_test.cc: the activity poller against a server of the test's own,
// with real sessions over TCP (sleeps, idle and failed transactions, LOCK
// TABLE), in direct and helper modes; and against a scripted one for a start
// whose probe could not be run.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "agents/ri-rizar-oreruru/activity/activity.h"
#include "agents/ri-rizar-oreruru/activity/locks.h"
#include "agents/ri-rizar-oreruru/helper-funcs/installer.h"
#include "agents/ri-rizar-oreruru/testpg/scratch.h"
#include "core/digest/pgsql/pgsql.h"
#include "core/ident/ident.h"
#include "pq/fakebackend.h"
#include "testlib/logcapture/log_capture.h"

namespace agents::ri_rizar_oreruru::activity {
namespace {

using namespace std::chrono_literals;

std::string hexID(std::string text) {
  auto d = core::digest::pgsql::Digest(text);
  return core::ident::Hex(core::ident::IDFromString(d.digest));
}

class ActivityServer : public testpg::ScratchSuite {
 protected:
  // One cycle of a poller over `db`; the tick queue is closed, so it returns.
  std::map<std::string, double> cycle(ActivityEnv env, sqlgate::DB& db, int ticks = 1) {
    env.db = &db;
    core::Chan<core::telemetry::Sample> metrics(10);
    env.metrics = metrics;
    core::Chan<core::WallTime> t(static_cast<size_t>(ticks));
    for (int i = 0; i < ticks; ++i) t.Send(core::WallTime(std::chrono::seconds(1'700'000'000 + i)));
    t.Close();
    GetPgStatActivity(env, t);
    std::map<std::string, double> last;
    while (auto s = metrics.TryReceive()) {
      last.clear();
      for (const auto& [k, v] : *s->Points) last[k] = v.Value;
    }
    return last;
  }
  // Waits until `sql` (one boolean) is true on the server.
  void waitFor(const std::string& sql) {
    for (int i = 0; i < 1000; ++i) {
      auto r = pg_->Psql(sql);
      if (r && !r->empty() && r->front() == "t") return;
      std::this_thread::sleep_for(20ms);
    }
    FAIL() << "never: " << sql;
  }
};

TEST_F(ActivityServer, SleepsIdleAndAbortedTransactions) {
  NewDatabase("act1", /*extension=*/false);
  std::vector<sqlgate::DB> sessions;
  std::vector<std::thread> sleepers;
  for (int i = 0; i < 3; ++i) sessions.push_back(pg_->Open("act1"));
  for (auto& s : sessions) sleepers.emplace_back([&s] { (void)s.Exec("select pg_sleep(8)"); });
  auto idle = pg_->Open("act1");
  ASSERT_TRUE(idle.Ping().ok());
  auto failed_db = pg_->Open("act1");
  auto tx = failed_db.Begin();
  ASSERT_TRUE(tx.ok());
  EXPECT_FALSE(tx->Exec("SELECT 1/0").ok());
  waitFor("select count(*) = 3 from pg_stat_activity where query = 'select pg_sleep(8)' and state = 'active'");

  auto db = pg_->Open("act1");
  ActivityEnv env;
  core::Chan<faultloop::Observation> conc(5);
  env.conc_obs = conc;
  auto p = cycle(env, db);
  EXPECT_EQ(p["pgsql.processlist.query." + hexID("select pg_sleep(8)") + ".count"], 3);
  EXPECT_GE(p["pgsql.processlist.state.idle.count"], 1);
  EXPECT_EQ(p["pgsql.processlist.state.idle_in_transaction_aborted_.count"], 1);
  EXPECT_FALSE(p.contains("pgsql.status.xact_waiting"));  // idle sessions wait on no lock
  auto obs = conc.TryReceive();
  ASSERT_TRUE(obs.has_value());
  EXPECT_GE(obs->value, 4);  // three sleepers and the poller's own statement
  (void)tx->Rollback();
  pg_->MustPsql("select pg_cancel_backend(pid) from pg_stat_activity where query = 'select pg_sleep(8)'");
  for (auto& t : sleepers) t.join();
}

// Session A holds LOCK TABLE t in an open transaction, either idle in it
// (the usual blocker: since PostgreSQL 10 it waits on "Client_ClientRead") or
// busy in a long statement (waiting on its sleep, not on a lock); session B
// waits for the table for more than a second. Both sides are charged.
TEST_F(ActivityServer, LockDetectorChargesBlockerAndWaiter) {
  struct Case {
    std::string db;
    bool busy;
    std::string blocker;
  };
  for (const Case& c : {Case{"act2", false, "LOCK TABLE t"}, Case{"act6", true, "select pg_sleep(30)"}}) {
    SCOPED_TRACE(c.db);
    NewDatabase(c.db, /*extension=*/false);
    pg_->MustPsql("CREATE TABLE t(i int)", c.db);
    auto a = pg_->Open(c.db);
    auto b = pg_->Open(c.db);
    auto tx = a.Begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(tx->Exec("LOCK TABLE t").ok());
    std::thread busy;
    if (c.busy) busy = std::thread([&] { (void)tx->Exec("select pg_sleep(30)"); });
    std::thread waiter([&] { (void)b.Exec("select * from t"); });
    waitFor("select count(*) = 1 from pg_stat_activity where query = 'select * from t' and "
            "wait_event_type = 'Lock' and now() - state_change > interval '1.2 seconds'");

    testlib::LogCapture log(4);
    auto db = pg_->Open(c.db);
    ActivityEnv env;
    env.options.lock_detector = true;
    auto p = cycle(env, db, /*ticks=*/2);
    EXPECT_EQ(log.Grep("processlist lock detector enabled").size(), 1u);
    const std::string ida = hexID(c.blocker), idb = hexID("select * from t");
    EXPECT_EQ(p["pgsql.processlist.query." + ida + ".lock"], 1);
    EXPECT_EQ(p["pgsql.processlist.query." + idb + ".locked"], 1);
    EXPECT_EQ(p["pgsql.totals.processlist.query.lock"], 1);
    EXPECT_EQ(p["pgsql.totals.processlist.query.locked"], 1);
    EXPECT_EQ(p["pgsql.locks.relation.awaited.count"], 1);
    EXPECT_GT(p["pgsql.locks.relation.awaited.wait_us"], 0);
    EXPECT_LE(p["pgsql.locks.relation.awaited.wait_us"], 1'000'000);
    EXPECT_EQ(p["pgsql.status.xact_waiting.lock_relation"], 1);
    if (c.busy) {
      pg_->MustPsql("select pg_cancel_backend(pid) from pg_stat_activity where query = 'select pg_sleep(30)'");
      busy.join();
    }
    (void)tx->Rollback();
    waiter.join();
  }
}

// Guards the start that left the lock detector off for the agent's life when
// its probe could not be run at that moment: here another session holds
// pg_locks while the poller starts, so the probe is cut off by the statement
// timeout. It is made again at the next tick, and the blocker and the waiter
// are charged from then on.
TEST_F(ActivityServer, LockDetectorProbeThatCouldNotRunIsMadeAgain) {
  NewDatabase("act12", /*extension=*/false);
  pg_->MustPsql("CREATE TABLE t(i int)", "act12");
  auto a = pg_->Open("act12");
  auto b = pg_->Open("act12");
  auto tx = a.Begin();
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE(tx->Exec("LOCK TABLE t").ok());
  std::thread waiter([&] { (void)b.Exec("select * from t"); });
  waitFor("select count(*) = 1 from pg_stat_activity where query = 'select * from t' and "
          "wait_event_type = 'Lock' and now() - state_change > interval '1.2 seconds'");
  auto holder = pg_->Open("act12");
  auto busy = holder.Begin();
  ASSERT_TRUE(busy.ok());
  ASSERT_TRUE(busy->Exec("LOCK TABLE pg_catalog.pg_locks").ok());

  testlib::LogCapture log(4);
  auto db = pg_->Open("act12", "postgres", "statement_timeout=1000");
  checkin::Table table;
  ActivityEnv env;
  env.db = &db;
  env.options.lock_detector = true;
  env.state = table.StartWithTimeout(kCheckinName, core::Duration{0});
  core::Chan<core::telemetry::Sample> metrics(10);
  env.metrics = metrics;
  core::Chan<core::WallTime> ticks(0);
  std::thread poller([&] { GetPgStatActivity(env, ticks); });
  // Taken only once the set-up is over: its probe has failed by then.
  ticks.Send(core::WallTime(std::chrono::seconds(1'700'000'000)));
  ASSERT_TRUE(busy->Rollback().ok());
  for (int i = 1; i < 3; ++i) ticks.Send(core::WallTime(std::chrono::seconds(1'700'000'000 + i)));
  ticks.Close();
  poller.join();
  std::map<std::string, double> p;
  while (auto s = metrics.TryReceive()) {
    p.clear();
    for (const auto& [k, v] : *s->Points) p[k] = v.Value;
  }
  EXPECT_EQ(log.Grep("disabling processlist lock detector").size(), 0u);
  EXPECT_EQ(log.Grep("processlist lock detector enabled").size(), 1u);
  EXPECT_EQ(p["pgsql.processlist.query." + hexID("LOCK TABLE t") + ".lock"], 1);
  EXPECT_EQ(p["pgsql.processlist.query." + hexID("select * from t") + ".locked"], 1);
  EXPECT_EQ(table.Status(kCheckinName), "OK");
  (void)tx->Rollback();
  waiter.join();
}

// One "Long Running Query" event per long statement.
TEST_F(ActivityServer, LongRunningQueryEvent) {
  NewDatabase("act7", /*extension=*/false);
  auto s = pg_->Open("act7");
  std::thread sleeper([&] { (void)s.Exec("select pg_sleep(30)"); });
  waitFor("select count(*) = 1 from pg_stat_activity where query = 'select pg_sleep(30)' and "
          "now() - state_change > interval '1.2 seconds'");
  auto db = pg_->Open("act7");
  ActivityEnv env;
  env.options.long_running_threshold = 1s;
  core::Chan<api_client::Event> events(10);
  env.events = events;
  cycle(env, db, /*ticks=*/3);
  auto ev = events.TryReceive();
  ASSERT_TRUE(ev.has_value());
  EXPECT_FALSE(events.TryReceive().has_value());  // not one per tick
  const std::string id = hexID("select pg_sleep(30)");
  EXPECT_EQ(ev->Type, "Long Running Query");
  EXPECT_EQ(ev->Metric, "host.queries.q." + id + ".time_us");
  EXPECT_EQ(core::ident::Hex(ev->Digest), id);
  EXPECT_TRUE(ev->Message.starts_with("Query " + id + " on database 'act7' from user 'postgres' has been running for "))
      << ev->Message;
  pg_->MustPsql("select pg_cancel_backend(pid) from pg_stat_activity where query = 'select pg_sleep(30)'");
  sleeper.join();
}

// The detector's and the lock metrics' result failing after some rows (here
// a division by zero in the third row, sent after the first two) counts as a
// failed query: logged, and nothing of the partial result is published.
// A query run by a leader and two parallel workers, all three showing its
// text: one running statement and one "Long Running Query" event.
TEST_F(ActivityServer, ParallelQueryCountsOnce) {
  NewDatabase("act20", /*extension=*/false);
  pg_->MustPsql("CREATE TABLE big AS SELECT g FROM generate_series(1, 100000) g", "act20");
  auto s = pg_->Open("act20");
  ASSERT_TRUE(s.Exec("SET max_parallel_workers_per_gather = 2; SET parallel_setup_cost = 0; "
                     "SET parallel_tuple_cost = 0; SET min_parallel_table_scan_size = 0; "
                     "SET parallel_leader_participation = off")
                  .ok());
  const std::string text = "select count(*) from big where pg_sleep(0.01) is not null";
  std::thread runner([&] { (void)s.Exec(text); });
  waitFor("select count(*) = 2 from pg_stat_activity where backend_type = 'parallel worker' and "
          "query = '" + text + "' and now() - query_start > interval '1.2 seconds'");
  auto db = pg_->Open("act20");
  ActivityEnv env;
  env.options.long_running_threshold = 1s;
  core::Chan<api_client::Event> events(10);
  env.events = events;
  auto p = cycle(env, db);
  EXPECT_EQ(p["pgsql.processlist.query." + hexID(text) + ".count"], 1);
  EXPECT_TRUE(events.TryReceive().has_value());
  EXPECT_FALSE(events.TryReceive().has_value());
  pg_->MustPsql("select pg_cancel_backend(pid) from pg_stat_activity where query = '" + text +
                "' and backend_type = 'client backend'");
  runner.join();
}

// A WAL stream (pg_receivewal, as a standby would take it): its walsender is
// no running statement and no "Long Running Query".
TEST_F(ActivityServer, WalsenderIsNoLongRunningQuery) {
  char tmpl[] = "/tmp/rr-act-wal-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string bin = std::string(testpg::kPgBin) + "/pg_receivewal";
  const std::string port = std::to_string(pg_->Port());
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    execl(bin.c_str(), bin.c_str(), "-h", "127.0.0.1", "-p", port.c_str(), "-U", "postgres", "-D",
          dir.c_str(), "--no-sync", "--no-loop", static_cast<char*>(nullptr));
    _exit(127);
  }
  waitFor("select count(*) = 1 from pg_stat_activity where backend_type = 'walsender' and "
          "state = 'active' and query like 'START_REPLICATION%' and "
          "now() - query_start > interval '1.2 seconds'");
  auto db = pg_->Open("postgres");
  ActivityEnv env;
  env.options.long_running_threshold = 1s;
  core::Chan<api_client::Event> events(10);
  env.events = events;
  auto p = cycle(env, db);
  EXPECT_GE(p["pgsql.processlist.state.active.count"], 2);  // the walsender and the poller
  for (const auto& [k, v] : p) {
    if (k.starts_with("pgsql.processlist.query.") && k.ends_with(".time_us")) {
      EXPECT_LT(v, 1e6) << k;
    }
  }
  EXPECT_FALSE(events.TryReceive().has_value());
  kill(child, SIGTERM);
  int status = 0;
  waitpid(child, &status, 0);
  std::filesystem::remove_all(dir);
}

// SQL run through a walsender that serves a database (as a subscription's
// first copy of a table is): a running statement, and long-running.
TEST_F(ActivityServer, SqlInAWalsenderIsALongRunningQuery) {
  NewDatabase("act21", /*extension=*/false);
  const std::string bin = std::string(testpg::kPgBin) + "/psql";
  const std::string conn = "host=127.0.0.1 port=" + std::to_string(pg_->Port()) +
                           " user=postgres dbname=act21 replication=database";
  const std::string text = "select pg_sleep(30) as in_walsender";
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    execl(bin.c_str(), bin.c_str(), "-X", "-q", "-d", conn.c_str(), "-c", text.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  waitFor("select count(*) = 1 from pg_stat_activity where backend_type = 'walsender' and "
          "state = 'active' and query = '" + text + "' and now() - state_change > interval '1.2 seconds'");
  auto db = pg_->Open("act21");
  ActivityEnv env;
  env.options.long_running_threshold = 1s;
  core::Chan<api_client::Event> events(10);
  env.events = events;
  auto p = cycle(env, db);
  const std::string id = hexID(text);
  EXPECT_EQ(p["pgsql.processlist.query." + id + ".count"], 1);
  auto ev = events.TryReceive();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(core::ident::Hex(ev->Digest), id);
  pg_->MustPsql("select pg_cancel_backend(pid) from pg_stat_activity where query = '" + text + "'");
  int status = 0;
  waitpid(child, &status, 0);
}

TEST_F(ActivityServer, LockResultsFailingMidwayAddNothing) {
  NewDatabase("act9", /*extension=*/false);
  auto db = pg_->Open("act9");
  struct Case {
    int last;  // rows generate_series gives; from 3 on the third row fails
    bool fails;
  };
  for (const Case& c : {Case{2, false}, Case{5, true}}) {
    SCOPED_TRACE(c.last);
    const std::string series = " FROM generate_series(1, " + std::to_string(c.last) + ") g";
    Locks locks;
    locks.SetBlockersQuery("SELECT g::bigint, (10/(3-g))::bigint" + series + " WHERE g NOT IN (%s)");
    locks.SetLockMetricsQuery("SELECT 'lt' || g, 'f', g::bigint, (1000/(3-g))::float8" + series);
    testlib::LogCapture log(4);
    auto s = core::telemetry::NewSample(1, core::ts::Ts(1));
    const std::map<uint64_t, bool> waiters = {{99, true}};
    const std::unordered_map<uint64_t, uint64_t> ids = {{1, 0xa1}, {2, 0xa2}, {99, 0xb9}};
    const bool ran = locks.AddProcesslistLocks(waiters, ids, db, s);
    locks.AddLockMetrics(db, s);
    std::map<std::string, double> p;
    for (const auto& [k, v] : *s.Points) p[k] = v.Value;
    EXPECT_EQ(ran, !c.fails);
    EXPECT_EQ(log.Grep("locks query failed:").size(), c.fails ? 1u : 0u);
    EXPECT_EQ(log.Grep("Lock Metrics query failed:").size(), c.fails ? 1u : 0u) << log.Text();
    EXPECT_EQ(p.contains("pgsql.processlist.query.00000000000000a1.lock"), !c.fails);
    EXPECT_EQ(p.contains("pgsql.totals.processlist.query.lock"), !c.fails);
    EXPECT_EQ(p.contains("pgsql.processlist.query.00000000000000b9.locked"), !c.fails);
    EXPECT_EQ(p.contains("pgsql.locks.lt1.awaited.count"), !c.fails);
    EXPECT_EQ(p.contains("pgsql.locks.lt2.awaited.wait_us"), !c.fails);
    EXPECT_TRUE(locks.HasLockMetrics());  // a failing tick does not switch them off
    if (!c.fails) {
      EXPECT_EQ(p["pgsql.processlist.query.00000000000000a2.lock"], 10);
      EXPECT_EQ(p["pgsql.locks.lt2.awaited.count"], 2);
    }
  }
  EXPECT_TRUE(db.Ping().ok());  // the handle is fit for the next tick
}

// Helper mode for a plain role: get_processlist, get_blockers and
// get_lockmetrics_v2 through the installed functions; a lock-metrics
// function raising 42703 is probed once and never run again.
TEST_F(ActivityServer, HelperModeForAPlainRole) {
  NewDatabase("act3");  // pg_stat_statements shows what the poller ran
  auto admin = pg_->Open("act3");
  ASSERT_TRUE(helper_funcs::SetupFunctions(admin, /*install_off_host=*/false).ok());
  pg_->MustPsql("CREATE ROLE plain LOGIN", "act3");
  ASSERT_TRUE(helper_funcs::GrantHelperAccess(admin, "plain").ok());
  pg_->MustPsql("CREATE TABLE t(i int); GRANT SELECT ON t TO plain", "act3");
  testlib::LogCapture log(4);
  auto db = pg_->Open("act3", "plain");
  ActivityEnv env;
  env.direct = false;
  auto p = cycle(env, db);
  EXPECT_GE(p["pgsql.processlist.rows.total.count"], 1);
  EXPECT_TRUE(log.Grep("not found, disabling").empty()) << log.Grep("not found")[0];
  auto calls = [&](const std::string& fn) {
    auto r = pg_->Psql("select coalesce(sum(calls), 0) from pg_stat_statements where query like '/*qvopts%quorvantide." +
                       fn + "(%'", "act3");
    return r && !r->empty() ? std::stoi(r->front()) : -1;
  };
  EXPECT_GE(calls("get_processlist"), 2);   // probe and one cycle
  EXPECT_GE(calls("get_blockers"), 1);      // its probe ('{0}'::INT[])
  EXPECT_GE(calls("get_lockmetrics_v2"), 2);
  pg_->MustPsql("select pg_stat_statements_reset()", "act3");

  // A replaced lock-metrics function that raises undefined_column.
  pg_->MustPsql("CREATE OR REPLACE FUNCTION quorvantide.get_lockmetrics_v2() RETURNS "
                "TABLE(c1 text, c2 boolean, c3 bigint, c4 double precision) LANGUAGE plpgsql AS "
                "$$ BEGIN RAISE EXCEPTION 'no column' USING ERRCODE = '42703'; END $$",
                "act3");
  p = cycle(env, db, 3);
  EXPECT_EQ(log.Grep("quorvantide.get_lockmetrics_v2() not found, disabling Lock Metrics").size(), 1u);
  EXPECT_EQ(calls("get_lockmetrics_v2"), 0);  // the failed probe is not counted; no cycle ran it
  EXPECT_FALSE(p.contains("pgsql.locks.relation.held.count"));

  // A missing get_blockers gives its WARN line.
  pg_->MustPsql("DROP FUNCTION quorvantide.get_blockers(integer[])", "act3");
  cycle(env, db);
  EXPECT_EQ(log.Grep("quorvantide.get_blockers() not found, disabling Lock Detector").size(), 1u);
}

// The poller's role runs in a session zone of a half-hour offset (with a
// daylight-saving rule) and asks for non-ISO dates and intervals: the server
// then writes every timestamptz at -03:30 or -02:30. Running times are
// differences of server instants, so they stay the sleepers' real seconds in
// both modes, neither hours off nor clipped to nothing.
TEST_F(ActivityServer, RunningTimesInASessionZoneOtherThanUtc) {
  NewDatabase("act11", /*extension=*/false);
  auto admin = pg_->Open("act11");
  ASSERT_TRUE(helper_funcs::SetupFunctions(admin, /*install_off_host=*/false).ok());
  pg_->MustPsql("CREATE ROLE zoned LOGIN; GRANT pg_read_all_stats TO zoned;"
                "ALTER ROLE zoned SET timezone = 'America/St_Johns';"
                "ALTER ROLE zoned SET datestyle = 'SQL, DMY';"
                "ALTER ROLE zoned SET intervalstyle = 'postgres_verbose'",
                "act11");
  ASSERT_TRUE(helper_funcs::GrantHelperAccess(admin, "zoned").ok());
  std::vector<sqlgate::DB> sessions;
  std::vector<std::thread> sleepers;
  for (int i = 0; i < 2; ++i) sessions.push_back(pg_->Open("act11"));
  for (auto& s : sessions) sleepers.emplace_back([&s] { (void)s.Exec("select pg_sleep(60)"); });
  waitFor("select count(*) = 2 from pg_stat_activity where query = 'select pg_sleep(60)' and state = 'active' "
          "and now() - query_start > interval '2 seconds'");

  auto db = pg_->Open("act11", "zoned");
  auto zone = db.QueryRow("select current_setting('TimeZone') || ' ' || to_char(now(), 'OF')");
  std::string shown;
  ASSERT_TRUE(zone.Scan(&shown).ok());
  EXPECT_TRUE(shown == "America/St_Johns -03:30" || shown == "America/St_Johns -02:30") << shown;
  const std::string key = "pgsql.processlist.query." + hexID("select pg_sleep(60)");
  for (bool direct : {true, false}) {
    SCOPED_TRACE(direct ? "direct" : "helper");
    ActivityEnv env;
    env.direct = direct;
    auto p = cycle(env, db);
    EXPECT_EQ(p[key + ".count"], 2);
    // Two sleepers of at least 2 s each; a zone misread would be 3.5 hours.
    EXPECT_GE(p[key + ".time_us"], 4e6);
    EXPECT_LT(p[key + ".time_us"], 2 * 3600e6);
    EXPECT_GE(p["pgsql.processlist.state.active.time_us"], 4e6);
    EXPECT_LT(p["pgsql.processlist.state.active.time_us"], 3 * 3600e6);
  }
  pg_->MustPsql("select pg_cancel_backend(pid) from pg_stat_activity where query = 'select pg_sleep(60)'");
  for (auto& t : sleepers) t.join();
}

// A live session over TCP is cached by the poller under its origin, and a
// sniffer sample from that origin with placeholders gets its user and
// database; a sample from an unknown origin keeps them.
TEST_F(ActivityServer, ClientMetadataFromALiveSession) {
  NewDatabase("act5", /*extension=*/false);
  pg_->MustPsql("CREATE ROLE shopper LOGIN");
  auto session = pg_->Open("act5", "shopper");
  ASSERT_TRUE(session.Ping().ok());
  auto port = pg_->Psql("select client_port from pg_stat_activity where usename = 'shopper'");
  ASSERT_TRUE(port && port->size() == 1);

  clientmeta::Cache cache([] { return 100; });
  auto db = pg_->Open("act5");
  ActivityEnv env;
  env.options.client_meta = &cache;
  env.options.cache_clients = true;
  cycle(env, db);

  api_client::QuerySample known;
  known.User = clientmeta::kUnknownUser;
  known.Database = clientmeta::kUnknownDatabase;
  known.Origin = "127.0.0.1:" + port->front();
  cache.AddClientMeta(known);
  EXPECT_EQ(known.User, "shopper");
  EXPECT_EQ(known.Database, "act5");
  api_client::QuerySample unknown;
  unknown.User = clientmeta::kUnknownUser;
  unknown.Database = clientmeta::kUnknownDatabase;
  unknown.Origin = "127.0.0.1:1";
  cache.AddClientMeta(unknown);
  EXPECT_EQ(unknown.User, clientmeta::kUnknownUser);
  EXPECT_EQ(unknown.Database, clientmeta::kUnknownDatabase);
}

// A set-up that fails reads Error, in either mode, and the wrapper's exit then
// reads "Exited" (the feature "Failed"), never the clean stop "ExitedOK".
// Without helper functions the poller ends for good; a server that could not
// be asked is asked again at each tick (ProbeThatCouldNotRunIsMadeAgain).
TEST_F(ActivityServer, SetupFailures) {
  testlib::LogCapture log(4);
  pq::RegisterDriver();
  auto dead = sqlgate::Open("postgres", "host=127.0.0.1 port=1 dbname=x user=x sslmode=disable");
  ASSERT_TRUE(dead.ok());
  NewDatabase("act4", false);
  auto db = pg_->Open("act4");
  struct Case {
    bool direct;
    sqlgate::DB* db;
    const char* line;
  } cases[] = {
      {true, &*dead, "can't query pg_stat_activity:"},
      {false, &db, "non-superuser polling of pg_stat_activity disabled due to error:"},  // no helper functions
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    checkin::Table table;
    ActivityEnv env;
    env.state = table.StartWithTimeout(kCheckinName, core::Duration{0});
    env.direct = c.direct;
    cycle(env, *c.db);
    EXPECT_EQ(log.Grep(c.line).size(), 1u);
    EXPECT_EQ(table.Status(kCheckinName), "Error");
    env.state->Exit();
    EXPECT_EQ(table.Status(kCheckinName), "Exited");
  }
}

// Guards the start whose probe the server refused for good (the view taken
// from PUBLIC, the role granted nothing else): it was made again at every
// tick for the agent's life, each an error in the server's log. The poller
// ends at its set-up and takes no tick.
TEST_F(ActivityServer, ProbeRefusedForGoodEndsThePoller) {
  NewDatabase("act13", /*extension=*/false);
  pg_->MustPsql("DO $$BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'act13_mon') THEN "
                "CREATE ROLE act13_mon LOGIN; END IF; END$$");
  pg_->MustPsql("REVOKE SELECT ON pg_stat_activity FROM PUBLIC", "act13");
  testlib::LogCapture log(4);
  auto db = pg_->Open("act13", "act13_mon");
  checkin::Table table;
  ActivityEnv env;
  env.db = &db;
  env.direct = true;
  env.state = table.StartWithTimeout(kCheckinName, core::Duration{0});
  core::Chan<core::WallTime> ticks(3);
  for (int i = 0; i < 3; ++i) ticks.Send(core::WallTime(std::chrono::seconds(1'700'000'000 + i)));
  ticks.Close();
  GetPgStatActivity(env, ticks);
  int left = 0;
  while (ticks.TryReceive()) ++left;
  EXPECT_EQ(left, 3) << "a refused probe is not made again";
  EXPECT_EQ(log.Grep("can't query pg_stat_activity:").size(), 1u);
  EXPECT_EQ(table.Status(kCheckinName), "Error");
}

// Guards the start that ended the poller for good when its probe could not
// be run at that moment (a server restarting, a statement cut off by the
// statement timeout while the agent started): no process list was read for
// the rest of the agent's life. Here the first probe is cut off and the
// server answers from then on.
TEST(ActivityStart, ProbeThatCouldNotRunIsMadeAgain) {
  auto fb = pqtest::FakeBackend::Listen();
  fb->Run([](pqtest::Session& s) {
    s.Startup();
    int probes = 0;
    for (;;) {
      auto m = s.Read();
      if (m.type == 'X') return;
      if (m.type != 'Q') throw std::runtime_error("unexpected message");
      const bool probe = m.Text().find(kDirectProbe) != std::string::npos;
      if (probe && ++probes == 1) {
        s.Send(pqtest::ErrorResponse(
            {{'S', "ERROR"}, {'C', "57014"}, {'M', "canceling statement due to statement timeout"}}));
      } else {
        s.Send(pqtest::RowDescription({{.name = "usename"}, {.name = "state"}, {.name = "query"},
                                       {.name = "now", .oid = 1184}}));
        if (!probe) {
          s.Send(pqtest::DataRow({std::string("app"), std::string("active"), std::string("select 1"),
                                  std::string("2023-11-14 22:13:20+00")}));
        }
        s.Send(pqtest::CommandComplete("SELECT"));
      }
      s.Send(pqtest::ReadyForQuery('I'));
    }
  });
  pq::RegisterDriver();
  auto db = sqlgate::Open("postgres", fb->Dsn());
  ASSERT_TRUE(db.ok()) << db.error().text();
  checkin::Table table;
  ActivityEnv env;
  env.db = &*db;
  env.state = table.StartWithTimeout(kCheckinName, core::Duration{0});
  core::Chan<core::telemetry::Sample> metrics(10);
  env.metrics = metrics;
  core::Chan<core::WallTime> ticks(2);
  for (int i = 0; i < 2; ++i) ticks.Send(core::WallTime(std::chrono::seconds(1'700'000'000 + i)));
  ticks.Close();
  GetPgStatActivity(env, ticks);
  (void)db->Close();
  int samples = 0;
  while (auto s = metrics.TryReceive()) {
    ++samples;
    EXPECT_EQ(s->Get("pgsql.processlist.rows.total.count").Value, 1);
    EXPECT_EQ(s->Get("pgsql.processlist.state.active.count").Value, 1);
  }
  EXPECT_EQ(samples, 2);
  EXPECT_EQ(table.Status(kCheckinName), "OK");
}

// The same in helper mode: a helper function's probe cut off at start (the
// process list's, the lock detector's or the lock metrics') is made again at
// the next tick, the process list's log line says so rather than that polling
// is disabled, and nothing is switched off.
TEST(ActivityStart, HelperProbeThatCouldNotRunIsMadeAgain) {
  for (const char* cut : {"get_processlist()", "get_blockers", "get_lockmetrics_v2"}) {
    SCOPED_TRACE(cut);
    auto fb = pqtest::FakeBackend::Listen();
    fb->Run([cut](pqtest::Session& s) {
      s.Startup();
      int probes = 0;
      for (;;) {
        auto m = s.Read();
        if (m.type == 'X') return;
        if (m.type != 'Q') throw std::runtime_error("unexpected message");
        const std::string q = m.Text();
        const bool probe = q.find("LIMIT 1") != std::string::npos;
        if (probe && q.find(cut) != std::string::npos && ++probes == 1) {
          s.Send(pqtest::ErrorResponse(
              {{'S', "ERROR"}, {'C', "57014"}, {'M', "canceling statement due to statement timeout"}}));
          s.Send(pqtest::ReadyForQuery('I'));
          continue;
        }
        std::vector<pqtest::Column> cols;
        std::vector<std::optional<std::string>> row;
        if (q.find("get_processlist()") != std::string::npos) {
          for (int i = 1; i <= 12; ++i) cols.push_back({.name = "c" + std::to_string(i)});
          cols[3].oid = 1184;
          cols[5].oid = 1184;
          cols[11].oid = 20;
          if (!probe) {
            row = {std::string("app"), std::nullopt, std::nullopt, std::string("2023-11-14 22:13:20+00"),
                   std::string("select 1"), std::string("2023-11-14 22:13:19+00"), std::string("active"),
                   std::nullopt, std::string("app"), std::string("f"), std::nullopt, std::string("42")};
          }
        } else if (q.find("get_blockers") != std::string::npos) {
          cols = {{.name = "c1", .oid = 20}, {.name = "c2", .oid = 20}};
        } else if (q.find("get_lockmetrics_v2") != std::string::npos) {
          cols = {{.name = "locktype"}, {.name = "granted"}, {.name = "cnt", .oid = 20}, {.name = "tw", .oid = 701}};
          if (!probe) row = {std::string("relation"), std::string("t"), std::string("3"), std::string("0")};
        } else {
          throw std::runtime_error("unexpected statement: " + q);
        }
        s.Send(pqtest::RowDescription(cols));
        if (!row.empty()) s.Send(pqtest::DataRow(row));
        s.Send(pqtest::CommandComplete("SELECT"));
        s.Send(pqtest::ReadyForQuery('I'));
      }
    });
    testlib::LogCapture log(4);
    pq::RegisterDriver();
    auto db = sqlgate::Open("postgres", fb->Dsn());
    ASSERT_TRUE(db.ok()) << db.error().text();
    checkin::Table table;
    ActivityEnv env;
    env.db = &*db;
    env.direct = false;
    env.options.lock_detector = true;
    env.state = table.StartWithTimeout(kCheckinName, core::Duration{0});
    core::Chan<core::telemetry::Sample> metrics(10);
    env.metrics = metrics;
    core::Chan<core::WallTime> ticks(3);
    for (int i = 0; i < 3; ++i) ticks.Send(core::WallTime(std::chrono::seconds(1'700'000'000 + i)));
    ticks.Close();
    GetPgStatActivity(env, ticks);
    (void)db->Close();
    std::optional<core::telemetry::Sample> last;
    while (auto s = metrics.TryReceive()) last = std::move(*s);
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->Get("pgsql.processlist.state.active.count").Value, 1);
    EXPECT_EQ(last->Get("pgsql.locks.relation.held.count").Value, 3);
    const bool processlist = std::string_view(cut) == "get_processlist()";
    EXPECT_EQ(log.Grep("could not be checked, trying again").size(), processlist ? 1u : 0u);
    EXPECT_EQ(log.Grep("disabled due to error").size(), 0u);
    EXPECT_EQ(log.Grep("disabling").size(), 0u);
    EXPECT_EQ(table.Status(kCheckinName), "OK");
  }
}

}  // namespace
}  // namespace agents::ri_rizar_oreruru::activity
