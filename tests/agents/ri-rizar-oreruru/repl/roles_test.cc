// roles_test.cc: state derivation, role lines and reports, events and gauges,
// driven by scripted readings; and the version-10 probe that decides nothing
// on a failure.
#include <gtest/gtest.h>

#include "agents/checkin/harness.h"
#include "agents/ri-rizar-oreruru/repl/repl.h"
#include "agents/ri-rizar-oreruru/testpg/scratch.h"
#include "agents/ri-rizar-oreruru/testpg/scripted.h"

namespace agents::ri_rizar_oreruru::repl {
namespace {

ClusterStatus primary(int64_t secondaries) {
  ClusterStatus s;
  s.WalSendAvail = true;
  s.ReceiveNull = s.ReplayNull = true;
  s.Equal = true;
  s.NumSecondaries = secondaries;
  return s;
}
// A standby: receiver running unless stopped, replay paused when asked.
ClusterStatus standby(int state, double lag = 0, bool equal = true) {
  ClusterStatus s;
  s.IsInRecovery = true;
  s.WalRecvRunning = state != 2;
  s.ReplayPaused = state == 3;
  s.Equal = equal;
  s.ReplLagSecs = lag;
  return s;
}
ClusterStatus standalone() {
  ClusterStatus s;
  s.Equal = true;
  s.ReceiveNull = s.ReplayNull = true;
  return s;
}

// N ticks, a second apart, already queued, then the end: the status task
// runs through them and returns.
core::Chan<core::WallTime> queuedTicks(size_t n) {
  core::Chan<core::WallTime> ticks(n);
  for (size_t i = 0; i < n; ++i) ticks.Send(core::WallTime(std::chrono::seconds(1'700'000'000 + i)));
  ticks.Close();
  return ticks;
}

// The detection with no settings stored: it waits its whole time on the fake
// clock and decides without them (role postgres, senders undecided).
void detectWithoutSettings(Replication& r, sqlgate::DB& db, core::FakeClock& clock) {
  std::thread t([&] { EXPECT_TRUE(r.CheckClusterViews(db).ok()); });
  while (r.ReadRole().empty()) {
    clock.Advance(std::chrono::seconds(1));
    std::this_thread::yield();
  }
  t.join();
}

// Runs the task synchronously over scripted readings, one per tick.
struct TaskRun {
  explicit TaskRun(std::vector<ClusterStatus> readings, showall::Vars vars = {{"max_wal_senders", "0"}})
      : script(std::make_shared<testpg::ScriptState>()), db(testpg::OpenScripted(script)) {
    store.SetVars(vars);
    Options o;
    o.host_id = 77;
    o.settings = &store;
    o.clock = &clock;
    o.role_sender = [this](const RoleMap& m) { reports.push_back(m); };
    o.fetch = [this, readings](sqlgate::DB&) -> core::Result<ClusterStatus> {
      return readings.at(next++);
    };
    r = std::make_unique<Replication>(std::move(o));
    r->GetReplicationStatus(metrics, events, queuedTicks(readings.size()), db, nullptr);
  }
  std::vector<std::string> eventTypes() {
    std::vector<std::string> out;
    while (auto e = events.TryReceive()) out.push_back(e->Type);
    return out;
  }
  std::vector<core::telemetry::Sample> samples() {
    std::vector<core::telemetry::Sample> out;
    while (auto s = metrics.TryReceive()) out.push_back(std::move(*s));
    return out;
  }
  std::shared_ptr<testpg::ScriptState> script;
  sqlgate::DB db;
  core::FakeClock clock;
  showall::Store store;
  size_t next = 0;
  std::vector<RoleMap> reports;
  core::Chan<core::telemetry::Sample> metrics{400};
  core::Chan<api_client::Event> events{40};
  std::unique_ptr<Replication> r;
};

TEST(ReplRoles, StandaloneReportsOnceThenNothingWhileUnchanged) {
  agents::testing::LogCapture log(4);
  TaskRun run(std::vector<ClusterStatus>(10, standalone()));
  EXPECT_EQ(log.Grep("current role: postgres/STANDALONE").size(), 1u);
  ASSERT_EQ(run.reports.size(), 1u);
  EXPECT_EQ(run.reports[0], (RoleMap{{"role", "postgres"}, {"replica-state", ""}}));
  EXPECT_TRUE(run.samples().empty());
  EXPECT_EQ(run.r->ReadRole(), "postgres");
}

TEST(ReplRoles, SecondariesCountChangeIsReported) {
  agents::testing::LogCapture log(4);
  TaskRun run({primary(2), primary(2), primary(3)},
          {{"max_wal_senders", "10"}, {"wal_level", "replica"}});
  ASSERT_EQ(run.reports.size(), 2u);
  EXPECT_EQ(run.reports[1], (RoleMap{{"role", "postgres"}, {"replica-state", "PRIMARY"}}));
  EXPECT_EQ(log.Grep("current role: postgres/PRIMARY, serving 2 secondaries").size(), 1u);
  EXPECT_EQ(log.Grep("role postgres/PRIMARY, serving 3 secondaries").size(), 1u);
  auto samples = run.samples();
  ASSERT_EQ(samples.size(), 3u);
  EXPECT_EQ(samples[2].Points->at("pgsql.status.secondaries.count").Value, 3);
}

TEST(ReplRoles, StandbyCapabilitiesAndSuffixes) {
  agents::testing::LogCapture log(4);
  auto cascading = standby(4);
  cascading.WalSendAvail = true;
  cascading.NumSecondaries = 0;
  TaskRun run({cascading, standby(3), standby(2)}, {{"max_wal_senders", "10"}, {"wal_level", "replica"}});
  ASSERT_EQ(run.reports.size(), 3u);
  EXPECT_EQ(run.reports[0].at("replica-state"), "PRIMARY,SECONDARY");
  EXPECT_EQ(run.reports[1].at("replica-state"), "SECONDARY");
  EXPECT_EQ(log.Grep("current role: postgres/PRIMARY,SECONDARY, serving 0 secondaries").size(), 1u);
  EXPECT_EQ(log.Grep("role changed: was postgres/PRIMARY,SECONDARY and now is postgres/SECONDARY "
                     "(replication paused)")
                .size(),
            1u);
  EXPECT_EQ(log.Grep("role postgres/SECONDARY (replication stopped)").size(), 1u);
}

TEST(ReplEvents, PauseStartStopAndAPassageThroughStandalone) {
  TaskRun run({standby(4), standby(3), standby(3), standby(4), standalone(), standby(2), standby(2),
           standby(4)});
  EXPECT_EQ(run.eventTypes(),
            (std::vector<std::string>{"PostgreSQL Replication Paused", "PostgreSQL Replication Started",
                                      "PostgreSQL Replication Stopped", "PostgreSQL Replication Started"}));
}

TEST(ReplEvents, RecordFields) {
  TaskRun run({standby(4), standby(2)});
  auto e = run.events.TryReceive();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Type, "PostgreSQL Replication Stopped");
  EXPECT_EQ(e->Message, "PostgreSQL Replication Stopped");
  EXPECT_EQ(e->Level, "warn");
  EXPECT_EQ(e->Host, 77u);
  EXPECT_EQ(e->Start, 1'700'000'001u);
  EXPECT_EQ(e->UUID.size(), 32u);
}

TEST(ReplTask, AFailedFetchIsLoggedAndChangesNothing) {
  agents::testing::LogCapture log(4);
  auto script = std::make_shared<testpg::ScriptState>();
  auto db = testpg::OpenScripted(script);
  showall::Store store;
  store.SetVars({{"max_wal_senders", "0"}});
  std::vector<RoleMap> reports;
  Options o;
  o.settings = &store;
  o.role_sender = [&](const RoleMap& m) { reports.push_back(m); };
  o.fetch = [](sqlgate::DB&) -> core::Result<ClusterStatus> {
    return testpg::ServerError("57014", "canceling statement due to statement timeout");
  };
  Replication r(std::move(o));
  core::Chan<core::telemetry::Sample> metrics(4);
  core::Chan<api_client::Event> events(4);
  core::Chan<core::WallTime> ticks(2);
  ticks.Send(core::WallTime(std::chrono::seconds(1'700'000'000)));
  ticks.Send(core::WallTime(std::chrono::seconds(1'700'000'001)));
  ticks.Close();
  r.GetReplicationStatus(metrics, events, ticks, db, nullptr);
  EXPECT_EQ(log.Grep("GetReplicationLag query failed: ").size(), 2u) << log.Text();
  EXPECT_TRUE(reports.empty());
  EXPECT_FALSE(metrics.TryReceive().has_value());
  EXPECT_FALSE(events.TryReceive().has_value());
}

TEST(ReplGauges, FollowTheRules) {
  struct Case {
    const char* name;
    ClusterStatus s;
    std::map<std::string, double> want;
  } cases[] = {
      {"equal with lag: no data", standby(4, 30, true), {{"pgsql.status.replication_nodata_us", 30e6}}},
      {"equal without lag: nothing", standby(4, 0, true), {}},
      {"behind: delay and no data", standby(4, 2.5, false),
       {{"pgsql.status.replication_delay_us", 2.5e6}, {"pgsql.status.replication_nodata_us", 2.5e6}}},
      {"behind while paused: delay only", standby(3, 2.5, false),
       {{"pgsql.status.replication_delay_us", 2.5e6}}},
      {"stopped and equal: no data", standby(2, 30, true), {{"pgsql.status.replication_nodata_us", 30e6}}},
      {"not in recovery: nothing", standalone(), {}},
  };
  auto nullPos = standby(4, 5, false);
  nullPos.ReceiveNull = true;
  for (auto& c : cases) {
    TaskRun run({c.s});
    std::map<std::string, double> got;
    for (auto& s : run.samples()) {
      EXPECT_EQ(s.Host, 77u);
      for (auto& [k, v] : *s.Points) {
        EXPECT_EQ(v.Type, 'g');
        got[k] = v.Value;
      }
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
  TaskRun run({nullPos});
  EXPECT_TRUE(run.samples().empty()) << "a null WAL position gives no gauge";
}

TEST(ReplDetection, SettingsDecideSendersAndTheirAbsenceLeavesThemUndecided) {
  struct Case {
    showall::Vars vars;
    uint8_t want;
  } cases[] = {
      {{{"max_wal_senders", "10"}, {"wal_level", "replica"}}, common::Trilean::kTrue},
      {{{"max_wal_senders", "10"}, {"wal_level", "minimal"}}, common::Trilean::kFalse},
      {{{"max_wal_senders", "0"}, {"wal_level", "replica"}}, common::Trilean::kFalse},
      {{{"max_wal_senders", "ten"}, {"wal_level", "replica"}}, common::Trilean::kUnknown},
      {{{"max_wal_senders", "10"}}, common::Trilean::kUnknown},
  };
  for (auto& c : cases) {
    TaskRun run({standalone()}, c.vars);
    EXPECT_EQ(run.r->WalSenders().Value(), c.want);
  }
  // No settings ever stored: the wait ends at its deadline; roles stay postgres.
  auto script = std::make_shared<testpg::ScriptState>();
  auto db = testpg::OpenScripted(script);
  showall::Store empty;
  core::FakeClock clock;
  Options o;
  o.settings = &empty;
  o.clock = &clock;
  o.fetch = [](sqlgate::DB&) -> core::Result<ClusterStatus> { return ClusterStatus{}; };
  Replication r(std::move(o));
  detectWithoutSettings(r, db, clock);
  EXPECT_EQ(r.ReadRole(), "postgres");
  EXPECT_TRUE(r.WalSenders().IsUnknown());
}

// Settings that come after the detection gave up waiting still decide: on
// the status task's next tick the senders capability and the role are taken
// from them, not kept undecided and postgres for the run.
TEST(ReplDetection, SettingsArrivingLateAreTakenOnTheNextTick) {
  struct Case {
    showall::Vars vars;
    uint8_t senders;
    std::string role;
  } cases[] = {
      {{{"max_wal_senders", "10"}, {"wal_level", "replica"}}, common::Trilean::kTrue, "postgres"},
      {{{"max_wal_senders", "0"}, {"citus.version", "12.1"}}, common::Trilean::kFalse, "citus"},
  };
  for (auto& c : cases) {
    agents::testing::LogCapture log(4);
    auto script = std::make_shared<testpg::ScriptState>();
    auto db = testpg::OpenScripted(script);
    showall::Store store;
    core::FakeClock clock;
    Options o;
    o.settings = &store;
    o.clock = &clock;
    o.fetch = [&](sqlgate::DB&) -> core::Result<ClusterStatus> { return standalone(); };
    Replication r(std::move(o));
    detectWithoutSettings(r, db, clock);
    ASSERT_TRUE(r.WalSenders().IsUnknown());
    store.SetVars(c.vars);
    script->Push(testpg::ServerError("42P01", "relation \"pg_dist_node\" does not exist"));
    core::Chan<core::telemetry::Sample> metrics(4);
    core::Chan<api_client::Event> events(4);
    core::Chan<core::WallTime> ticks(1);
    ticks.Send(core::WallTime(std::chrono::seconds(1'700'000'000)));
    ticks.Close();
    r.GetReplicationStatus(metrics, events, ticks, db, nullptr);
    EXPECT_EQ(r.WalSenders().Value(), c.senders);
    EXPECT_EQ(r.ReadRole(), c.role);
    EXPECT_EQ(log.Grep("replication capabilities detected").size(), 1u) << log.Text();
  }
}

// A role decided late changes nothing in the replication states, yet the
// service must hear of it: a Citus server whose settings came after the
// first tick is reported as postgres, then as citus, and not again.
TEST(ReplDetection, ARoleDecidedAfterTheFirstReportIsReported) {
  agents::testing::LogCapture log(4);
  auto script = std::make_shared<testpg::ScriptState>();
  auto db = testpg::OpenScripted(script);
  showall::Store store;
  core::FakeClock clock;
  std::vector<RoleMap> reports;
  int fetches = 0;
  Options o;
  o.settings = &store;
  o.clock = &clock;
  o.role_sender = [&](const RoleMap& m) { reports.push_back(m); };
  o.fetch = [&](sqlgate::DB&) -> core::Result<ClusterStatus> {
    // The detection's fetch, then the first tick's: the settings come
    // while that tick's reading is taken.
    if (++fetches == 2) store.SetVars({{"max_wal_senders", "0"}, {"citus.version", "12.1"}});
    return standalone();
  };
  Replication r(std::move(o));
  detectWithoutSettings(r, db, clock);
  script->Push(testpg::ServerError("42P01", "relation \"pg_dist_node\" does not exist"));
  core::Chan<core::telemetry::Sample> metrics(4);
  core::Chan<api_client::Event> events(4);
  r.GetReplicationStatus(metrics, events, queuedTicks(3), db, nullptr);
  ASSERT_EQ(r.ReadRole(), "citus");
  ASSERT_EQ(reports.size(), 2u) << log.Text();
  EXPECT_EQ(reports[0], (RoleMap{{"role", "postgres"}, {"replica-state", ""}}));
  EXPECT_EQ(reports[1], (RoleMap{{"role", "citus"}, {"replica-state", ""}}));
  EXPECT_EQ(log.Grep("role citus/STANDALONE").size(), 1u) << log.Text();
}

// A Citus node count that could not be run when the role was decided (here
// pg_dist_node held past the statement timeout; a server restarting or a
// lost connection alike) is asked again by the status task until it answers:
// taken as "citus" for the run, a coordinator never got its worker gauges.
// The start-up's late-role hook hears the answer once. (A refusal, no such
// table, still decides at once: the test above.)
TEST(ReplDetection, CitusNodeCountThatCouldNotRunIsAskedAgain) {
  TESTPG_NEED_SERVERS();
  auto pg = testpg::Scratch::Start({});
  ASSERT_NE(pg, nullptr);
  pg->MustPsql("CREATE TABLE pg_dist_node(nodeid int); INSERT INTO pg_dist_node VALUES (1)");
  auto app = pg->Open("postgres");
  auto held = app.Begin();
  ASSERT_TRUE(held.ok());
  ASSERT_TRUE(held->Exec("LOCK TABLE pg_dist_node IN ACCESS EXCLUSIVE MODE").ok());

  showall::Store store;
  store.SetVars({{"max_wal_senders", "0"}, {"citus.version", "12.1"}});
  std::vector<std::string> late;
  int fetches = 0;
  Options o;
  o.settings = &store;
  o.fetch = [&](sqlgate::DB&) -> core::Result<ClusterStatus> {
    // The detection's, then the first tick's (whose count failed again):
    // the lock goes before the second tick.
    if (++fetches == 2) {
      EXPECT_TRUE(held->Rollback().ok());
    }
    return standalone();
  };
  Replication r(std::move(o));
  r.OnLateRole([&](const std::string& role) { late.push_back(role); });
  auto db = pg->Open("postgres", "postgres", "statement_timeout=300");
  ASSERT_TRUE(r.CheckClusterViews(db).ok());
  EXPECT_EQ(r.ReadRole(), "citus");

  core::Chan<core::telemetry::Sample> metrics(16);
  core::Chan<api_client::Event> events(16);
  r.GetReplicationStatus(metrics, events, queuedTicks(3), db, nullptr);
  EXPECT_EQ(r.ReadRole(), "citus-coordinator");
  EXPECT_EQ(late, std::vector<std::string>{"citus-coordinator"});
}

TEST(ReplStatusQuery, AFailedVersionProbeIsAskedAgain) {
  auto script = std::make_shared<testpg::ScriptState>();
  script->Push(core::Ok());  // the receiver-view count of the detection
  script->Push(testpg::ServerError("57P01", "terminating connection"));
  script->Push(testpg::ServerError("57014", "canceling statement due to statement timeout"));
  auto db = testpg::OpenScripted(script);
  showall::Store store;
  store.SetVars({{"max_wal_senders", "0"}});
  Options o;
  o.settings = &store;
  Replication r(std::move(o));
  auto first = r.CheckClusterViews(db);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().code(), "57P01");
  auto second = r.FetchClusterStatus(db);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().code(), "57014");
  int probes = 0;
  for (auto& q : script->Ran()) probes += q.find("pg_last_wal_receive_lsn") != std::string::npos;
  EXPECT_EQ(probes, 2);
}

}  // namespace
}  // namespace agents::ri_rizar_oreruru::repl
