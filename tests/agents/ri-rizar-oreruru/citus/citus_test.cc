// citus_test.cc: the coordinator role and the worker gauges, on a server of
// the test's own whose node table is a plain table of the same shape.
#include "agents/ri-rizar-oreruru/citus/citus.h"

#include <gtest/gtest.h>

#include <thread>

#include "agents/checkin/harness.h"
#include "agents/ri-rizar-oreruru/repl/repl.h"
#include "agents/ri-rizar-oreruru/testpg/scratch.h"

namespace agents::ri_rizar_oreruru::citus {
namespace {

std::string roleOf(sqlgate::DB& db) {
  showall::Store store;
  store.SetVars({{"citus.version", "11.1-1"}, {"max_wal_senders", "0"}});
  repl::Options o;
  o.settings = &store;
  repl::Replication r(std::move(o));
  EXPECT_TRUE(r.CheckClusterViews(db).ok());
  return r.ReadRole();
}

core::Chan<core::WallTime> ticks(int n) {
  core::Chan<core::WallTime> t(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) t.Send(core::WallTime(std::chrono::seconds(1'700'000'000 + i)));
  t.Close();
  return t;
}

TEST(Citus, CoordinatorGaugesAndAnEmptyNodeTable) {
  TESTPG_NEED_SERVERS();
  agents::testing::LogCapture log(4);
  auto pg = testpg::Scratch::Start();
  ASSERT_NE(pg, nullptr);
  pg->MustPsql("CREATE TABLE pg_dist_node(isactive bool); INSERT INTO pg_dist_node VALUES (true), (true), (false)");
  auto db = pg->Open("postgres");
  EXPECT_EQ(roleOf(db), "citus-coordinator");

  checkin::Table table;
  auto state = table.Start("GetCitusWorkerNodesState");
  core::Chan<core::telemetry::Sample> metrics(10);
  GetWorkerNodesState(metrics, ticks(1), db, state, /*host_id=*/9);
  auto s = metrics.TryReceive();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Host, 9u);
  EXPECT_EQ(s->Timestamp.Seconds(), 1'700'000'000u);
  std::map<std::string, std::pair<double, uint8_t>> got;
  for (auto& [k, v] : *s->Points) got[k] = {v.Value, v.Type};
  EXPECT_EQ(got, (std::map<std::string, std::pair<double, uint8_t>>{
                     {"pgsql.citus.workers.active.count", {2, 'g'}},
                     {"pgsql.citus.workers.inactive.count", {1, 'g'}},
                     {"pgsql.citus.workers.total.count", {3, 'g'}}}));
  EXPECT_EQ(table.Status("GetCitusWorkerNodesState"), "OK");

  // No rows: the active sum is NULL, every tick fails with a warning.
  pg->MustPsql("DELETE FROM pg_dist_node");
  GetWorkerNodesState(metrics, ticks(3), db, state, 9);
  EXPECT_FALSE(metrics.TryReceive().has_value());
  EXPECT_EQ(log.Grep("[WARN]").size(), log.Grep("Getting Citus node metrics failed:").size());
  EXPECT_EQ(log.Grep("Getting Citus node metrics failed:").size(), 3u);
  EXPECT_EQ(table.Status("GetCitusWorkerNodesState"), "Error");
  EXPECT_EQ(roleOf(db), "citus");  // a coordinator without nodes is plain citus
}

// A coordinator whose settings came after the detection gave up waiting is
// found on the status task's tick; the start-up, which read the role before,
// hears of it then (and starts the worker task). Settings in time, or a
// server that is no coordinator, say nothing late.
TEST(Citus, ACoordinatorFoundLateIsAnnounced) {
  TESTPG_NEED_SERVERS();
  auto pg = testpg::Scratch::Start();
  ASSERT_NE(pg, nullptr);
  pg->MustPsql("CREATE TABLE pg_dist_node(isactive bool); INSERT INTO pg_dist_node VALUES (true)");
  auto db = pg->Open("postgres");
  struct Case {
    bool late;
    showall::Vars vars;
    std::vector<std::string> announced;
  } cases[] = {
      {true, {{"citus.version", "11.1-1"}, {"max_wal_senders", "0"}}, {"citus-coordinator"}},
      {true, {{"max_wal_senders", "0"}}, {"postgres"}},
      {false, {{"citus.version", "11.1-1"}, {"max_wal_senders", "0"}}, {}},
  };
  for (auto& c : cases) {
    showall::Store store;
    if (!c.late) store.SetVars(c.vars);
    core::FakeClock clock;
    repl::Options o;
    o.settings = &store;
    o.clock = &clock;
    repl::Replication r(std::move(o));
    std::vector<std::string> announced;
    r.OnLateRole([&](const std::string& role) { announced.push_back(role); });
    std::thread detect([&] { EXPECT_TRUE(r.CheckClusterViews(db).ok()); });
    while (r.ReadRole().empty()) {  // the settings wait runs out on the fake clock
      clock.Advance(std::chrono::seconds(1));
      std::this_thread::yield();
    }
    detect.join();
    if (c.late) {
      EXPECT_EQ(r.ReadRole(), "postgres");
      store.SetVars(c.vars);
    }
    core::Chan<core::telemetry::Sample> metrics(10);
    core::Chan<api_client::Event> events(10);
    r.GetReplicationStatus(metrics, events, ticks(2), db, nullptr);
    EXPECT_EQ(announced, c.announced) << "late=" << c.late;
  }
}

TEST(Citus, AllInactive) {
  TESTPG_NEED_SERVERS();
  auto pg = testpg::Scratch::Start();
  ASSERT_NE(pg, nullptr);
  pg->MustPsql("CREATE TABLE pg_dist_node(isactive bool); INSERT INTO pg_dist_node VALUES (false), (false)");
  auto db = pg->Open("postgres");
  auto c = ReadCitusNodesState(db);
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_EQ(c->active, 0);
  EXPECT_EQ(c->inactive, 2);
}

}  // namespace
}  // namespace agents::ri_rizar_oreruru::citus
