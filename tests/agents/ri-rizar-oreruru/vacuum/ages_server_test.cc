// ages_server_test.cc: the vacuum-age poller against a server of the test's
// own (it vacuums tables), driven by a manual tick queue; and against a
// scripted one for a first read that fails.
#include <algorithm>

#include <gtest/gtest.h>

#include "agents/ri-rizar-oreruru/testpg/scratch.h"
#include "agents/ri-rizar-oreruru/vacuum/vacuum.h"
#include "core/task.h"
#include "pq/fakebackend.h"
#include "testlib/logcapture/log_capture.h"

namespace agents::ri_rizar_oreruru::vacuum {
namespace {

core::Chan<core::WallTime> ticks(int n) {
  core::Chan<core::WallTime> t(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) t.Send(core::WallTime(std::chrono::seconds(1'700'000'000 + i)));
  t.Close();
  return t;
}

class VacuumServer : public testpg::ScratchSuite {};

TEST_F(VacuumServer, AgesReadOnceResentAndReadAgainOnTick61) {
  NewDatabase("vac", /*extension=*/false);
  pg_->MustPsql("CREATE TABLE t(i int); INSERT INTO t VALUES (1)", "vac");
  pg_->MustPsql("VACUUM t", "vac");  // not inside the transaction of a multi-statement -c
  auto db = pg_->Open("vac");
  // The oracle: the server's own age of the newest manual vacuum, in µs.
  auto oracle = pg_->Psql(
      "select extract(epoch from now()-max(last_vacuum))*1e6 from pg_stat_user_tables", "vac");
  ASSERT_TRUE(oracle.has_value() && !oracle->empty());
  const double want = std::stod(oracle->front());

  checkin::Table table;
  auto st = table.StartWithTimeout(kCheckinName, core::Duration{0});
  core::Chan<core::telemetry::Sample> metrics(100);
  GetVacuumMetrics(metrics, ticks(62), db, st, /*host_id=*/1);
  std::vector<core::telemetry::Sample> got;
  while (auto s = metrics.TryReceive()) got.push_back(std::move(*s));
  ASSERT_EQ(got.size(), 62u);
  const double first = got[0].Get(kSinceVacuum).Value;
  EXPECT_NEAR(first, want, 2'000'000);
  for (int i = 1; i <= 60; ++i) {
    EXPECT_EQ(got[i].Get(kSinceVacuum).Value, first) << i;           // re-sent unchanged
    EXPECT_EQ(got[i].Timestamp.Seconds(), 1'700'000'000u + i) << i;  // with a fresh second
  }
  EXPECT_GT(got[61].Get(kSinceVacuum).Value, first);  // read again: the server's now() moved on
  EXPECT_EQ(table.Status(kCheckinName), "OK");
}

// pg_stat_reset() (like crash recovery) leaves the server with no vacuum on
// record: the read on tick 61 finds none, and the age read on tick 0 is not
// sent again as if it were still the server's.
TEST_F(VacuumServer, StatisticsResetStopsTheOldAge) {
  NewDatabase("vacreset", /*extension=*/false);
  pg_->MustPsql("CREATE TABLE t(i int); INSERT INTO t VALUES (1)", "vacreset");
  pg_->MustPsql("VACUUM t", "vacreset");
  auto db = pg_->Open("vacreset");
  checkin::Table table;
  auto st = table.StartWithTimeout(kCheckinName, core::Duration{0});
  core::Chan<core::telemetry::Sample> metrics(100);
  core::Chan<core::WallTime> t(62);
  auto tick = [&](int i) { ASSERT_TRUE(t.TrySend(core::WallTime(std::chrono::seconds(1'700'000'000 + i)))); };
  core::Task task = core::StartTask("vacuum", [&] { GetVacuumMetrics(metrics, t, db, st, 1); });
  tick(0);
  auto first = metrics.Receive();  // the read of tick 0 is done
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->Get(kSinceVacuum).Value > 0);
  pg_->MustPsql("SELECT pg_stat_reset()", "vacreset");
  for (int i = 1; i <= 61; ++i) tick(i);
  t.Close();
  task.Join();
  std::vector<core::telemetry::Sample> got;
  while (auto s = metrics.TryReceive()) got.push_back(std::move(*s));
  ASSERT_EQ(got.size(), 60u);  // ticks 1 to 60 repeat the read of tick 0; tick 61 has nothing
  EXPECT_EQ(got.back().Timestamp.Seconds(), 1'700'000'060u);
  EXPECT_EQ(got.back().Get(kSinceVacuum).Value, first->Get(kSinceVacuum).Value);
  EXPECT_EQ(table.Status(kCheckinName), "Warn");
}

TEST_F(VacuumServer, NeverVacuumedWarnsAndSendsNothing) {
  NewDatabase("novac", /*extension=*/false);
  pg_->MustPsql("CREATE TABLE t(i int)", "novac");
  auto db = pg_->Open("novac");
  checkin::Table table;
  auto st = table.StartWithTimeout(kCheckinName, core::Duration{0});
  core::Chan<core::telemetry::Sample> metrics(10);
  GetVacuumMetrics(metrics, ticks(3), db, st, 1);
  EXPECT_FALSE(metrics.TryReceive().has_value());
  EXPECT_EQ(table.Status(kCheckinName), "Warn");
}

// The table keys of the server's own autovacuum worker texts: a table whose
// name holds a blank is not named by the part before the blank (the
// "Long-running autovacuum" event would name public.big for "Big Two").
TEST_F(VacuumServer, AutovacuumKeysOfTheServersOwnWorkerTexts) {
  NewDatabase("autovac", /*extension=*/false);
  struct Case {
    std::string create_name;  // as written in SQL
    std::string relname;      // as the catalogue holds it
    std::optional<std::string> want;
  };
  const std::vector<Case> kCases = {
      {"\"Big Two\"", "Big Two", std::nullopt},
      {"big3", "big3", "public.big3"},
  };
  // Workers slowed down to a crawl so that both are seen running at once.
  for (const auto& c : kCases) {
    pg_->MustPsql("CREATE TABLE " + c.create_name +
                      " AS SELECT g AS i, md5(g::text) AS t FROM generate_series(1, 20000) g",
                  "autovac");
    pg_->MustPsql("ALTER TABLE " + c.create_name +
                      " SET (autovacuum_vacuum_cost_delay = 100, autovacuum_vacuum_cost_limit = 1,"
                      " autovacuum_vacuum_threshold = 0, autovacuum_vacuum_scale_factor = 0,"
                      " autovacuum_analyze_threshold = 2000000000)",
                  "autovac");
    pg_->MustPsql("DELETE FROM " + c.create_name + " WHERE i % 2 = 0", "autovac");
  }
  pg_->MustPsql("ALTER SYSTEM SET autovacuum_naptime = '1s'");
  pg_->MustPsql("SELECT pg_reload_conf()");
  const std::string workers =
      "FROM pg_stat_activity WHERE datname = 'autovac' AND query LIKE 'autovacuum: %'";
  const bool running = pg_->WaitTrue("SELECT count(*) = 2 " + workers, std::chrono::seconds(60));
  std::optional<std::vector<std::string>> texts;
  if (running) texts = pg_->Psql("SELECT query " + workers);
  pg_->MustPsql("SELECT pg_terminate_backend(pid) " + workers);
  pg_->MustPsql("ALTER SYSTEM RESET autovacuum_naptime");
  pg_->MustPsql("SELECT pg_reload_conf()");
  ASSERT_TRUE(running) << "no two autovacuum workers within 60 s";
  ASSERT_TRUE(texts.has_value());
  for (const auto& c : kCases) {
    auto it = std::find_if(texts->begin(), texts->end(),
                           [&](const std::string& q) { return q.ends_with("public." + c.relname); });
    ASSERT_NE(it, texts->end()) << c.relname;
    EXPECT_EQ(AutovacuumTableKey(*it), c.want) << *it;
  }
}

// Guards the start that ended the poller for good when its first read could
// not be run at that moment (the server down or restarting while the agent
// started): no vacuum age came for the rest of the agent's life. A server
// that cannot be reached is asked again at every tick, with one warning.
TEST_F(VacuumServer, FirstReadThatCouldNotRunIsMadeAgainEachTick) {
  testlib::LogCapture log(4);
  pq::RegisterDriver();
  auto dead = sqlgate::Open("postgres", "host=127.0.0.1 port=1 dbname=x user=x sslmode=disable");
  ASSERT_TRUE(dead.ok());
  checkin::Table table;
  auto st = table.StartWithTimeout(kCheckinName, core::Duration{0});
  core::Chan<core::telemetry::Sample> metrics(10);
  auto t = ticks(3);
  GetVacuumMetrics(metrics, t, *dead, st, 1);
  EXPECT_FALSE(t.TryReceive().has_value());  // every tick was taken
  EXPECT_EQ(log.Grep("aborting vacuum metrics").size(), 0u);
  EXPECT_EQ(log.Grep("vacuum metrics query failed:").size(), 1u);
  EXPECT_FALSE(metrics.TryReceive().has_value());
  EXPECT_EQ(table.Status(kCheckinName), "Error");
}

// A first read refused for good (no right to the view, no such view) ends the
// poller, its check-in at Error so that the wrapper's exit reads "Exited",
// not the clean stop "ExitedOK". One cut off by the statement timeout, or met
// by a server shutting down or starting, is made again on the next tick, and
// the ages come from then on.
TEST(VacuumStart, FirstReadRefusedEndsOneThatCouldNotRunIsMadeAgain) {
  struct Case {
    const char* code;
    bool ends;
  };
  for (const Case& c : {Case{"42501", true}, Case{"42P01", true}, Case{"57014", false}, Case{"57P03", false}}) {
    SCOPED_TRACE(c.code);
    testlib::LogCapture log(4);
    auto fb = pqtest::FakeBackend::Listen();
    fb->Run(pqtest::FirstQueryFailsThen(
        c.code, pqtest::RowDescription({{.name = "a", .oid = 701}, {.name = "b", .oid = 701}}) +
                    pqtest::DataRow({std::nullopt, std::string("90")}) + pqtest::CommandComplete("SELECT 1")));
    pq::RegisterDriver();
    auto db = sqlgate::Open("postgres", fb->Dsn());
    ASSERT_TRUE(db.ok()) << db.error().text();
    checkin::Table table;
    auto st = table.StartWithTimeout(kCheckinName, core::Duration{0});
    core::Chan<core::telemetry::Sample> metrics(10);
    auto t = ticks(3);
    GetVacuumMetrics(metrics, t, *db, st, 1);
    (void)db->Close();
    int samples = 0;
    while (auto s = metrics.TryReceive()) {
      ++samples;
      EXPECT_EQ(s->Get(kSinceAutovacuum).Value, 90e6);
    }
    if (c.ends) {
      EXPECT_EQ(log.Grep("aborting vacuum metrics due to query failure:").size(), 1u);
      EXPECT_TRUE(t.TryReceive().has_value());  // returned after the first tick
      EXPECT_EQ(samples, 0);
      EXPECT_EQ(table.Status(kCheckinName), "Error");
    } else {
      EXPECT_EQ(log.Grep("aborting vacuum metrics").size(), 0u);
      EXPECT_EQ(samples, 2);  // read on the second tick, sent again on the third
      EXPECT_EQ(table.Status(kCheckinName), "OK");
    }
  }
}

}  // namespace
}  // namespace agents::ri_rizar_oreruru::vacuum
