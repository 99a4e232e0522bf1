// getUptime across a real server restart, on a cluster of this test's own:
// connection errors while it is down, one restart event when it is back.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "agents/ri-rizar-oreruru/counters/counters.h"
#include "agents/ri-rizar-oreruru/testpg/scratch.h"
#include "core/task.h"
#include "testlib/logcapture/log_capture.h"

namespace counters = agents::ri_rizar_oreruru::counters;
using namespace std::chrono_literals;

namespace {

TEST(UptimeRestart, StopStartGivesConnectionErrorsThenOneRestart) {
  TESTPG_NEED_SERVERS();
  auto pg = testpg::Scratch::Start();
  ASSERT_NE(pg, nullptr);
  // An uptime of 0 is no reading: let the new server reach its first second.
  pg->MustPsql("SELECT pg_sleep(1.1)");
  auto db = pg->Open("postgres");

  counters::Env env;
  env.events = agents::eventreporter::EventsChan(40);
  env.host_id = 3;
  agents::checkin::Table table;
  env.checkins = &table;
  counters::Ticks ticks(0);  // hand-off: a send returns once the poller took the tick
  core::Chan<bool> done(1);
  core::StartTask("uptime", [&] {
    counters::GetUptime(env, ticks, db);
    done.Close();
  });
  auto tick = [&] { ASSERT_TRUE(ticks.Send(std::chrono::system_clock::now())); };
  // The next event, or none within the deadline (a cycle is one statement).
  auto event = [&](core::Duration within) -> std::optional<api_client::Event> {
    api_client::Event ev;
    if (env.events.ReceiveFor(within, &ev) != core::RecvStatus::kOk) return std::nullopt;
    return ev;
  };

  tick();
  tick();  // returns once the first cycle is over
  EXPECT_FALSE(event(100ms).has_value());
  ASSERT_EQ(pg->PgCtl({"stop", "-m", "fast", "-w"}).status, 0);
  // Down: one "Database Connection Error" per failing tick. The first tick
  // after the stop may still meet the old connection (a broken read, not a
  // refusal), so look at the ticks until two refusals came.
  int refusals = 0;
  for (int i = 0; i < 6 && refusals < 2; ++i) {
    tick();
    if (auto ev = event(2s)) {
      EXPECT_EQ(ev->Type, "Database Connection Error");
      EXPECT_NE(ev->Message.find("onnection refused"), std::string::npos) << ev->Message;
      ++refusals;
    }
  }
  EXPECT_EQ(refusals, 2);
  ASSERT_EQ(pg->PgCtl({"start", "-w", "-l", pg->LogFile()}).status, 0);
  std::optional<api_client::Event> restart;
  for (int i = 0; i < 6 && !restart; ++i) {
    tick();
    if (auto ev = event(2s); ev && ev->Type == "Database Server Restart") restart = ev;
  }
  ASSERT_TRUE(restart.has_value());
  EXPECT_EQ(restart->Level, "warn");
  EXPECT_EQ(restart->Metric, "pgsql.status.uptime");
  EXPECT_EQ(restart->Host, 3u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(restart->Message, m, std::regex(R"(uptime (\d+) -> (\d+))"))) << restart->Message;
  EXPECT_GE(std::stoul(m[1]), 1u);
  // The next readings are of the same run: no second event. (A restart seen
  // at uptime 0 leaves no baseline: the next second's reading makes one.)
  pg->MustPsql("SELECT pg_sleep(1.1)");
  tick();
  tick();
  EXPECT_FALSE(event(100ms).has_value());
  ticks.Close();
  (void)done.Receive();
  EXPECT_EQ(table.Status("getUptime"), "OK");
  (void)db.Close();
}

// Guards the start that ended a counters poller for good when its probe of
// the view could not be run (the server down while the agent started): no
// pg_stat_database or pg_stat_bgwriter metric came for the rest of the run,
// and the fault loop lost its throughput. Here both pollers start while the
// server is stopped; once it is back, a tick's probe finds the view.
TEST(CountersRestart, ProbeWhileTheServerIsDownIsMadeAgain) {
  TESTPG_NEED_SERVERS();
  auto pg = testpg::Scratch::Start();
  ASSERT_NE(pg, nullptr);
  auto db = pg->Open("postgres");
  ASSERT_EQ(pg->PgCtl({"stop", "-m", "fast", "-w"}).status, 0);
  agents::checkin::Table table;
  struct Poller {
    const char* name = "";
    const char* metric = "";
    counters::Env env;
    counters::Ticks ticks{0};  // hand-off: a send returns once the poller took the tick
    core::Chan<bool> done{1};
  };
  Poller pollers[2];
  pollers[0].name = "getPgStatDatabases";
  pollers[0].metric = "pgsql.status.xact_commit";
  pollers[1].name = "getBgwriter";
  pollers[1].metric = "pgsql.status.buffers_alloc";
  for (auto& p : pollers) {
    p.env.metrics = core::Chan<core::telemetry::Sample>(10);
    p.env.events = agents::eventreporter::EventsChan(40);
    p.env.checkins = &table;
  }
  core::StartTask("databases", [&, p = &pollers[0]] {
    counters::GetPgStatDatabases(p->env, p->ticks, db, 1, agents::ri_rizar_oreruru::faultloop::ObsChan(5));
    p->done.Close();
  });
  core::StartTask("bgwriter", [&, p = &pollers[1]] {
    counters::GetBgwriter(p->env, p->ticks, db, 1);
    p->done.Close();
  });
  // A poller that ended takes no tick: the send gives up rather than hang.
  auto tick = [](Poller& p) {
    core::WallTime now = std::chrono::system_clock::now();
    return p.ticks.SendUntil(now, std::chrono::steady_clock::now() + 30s) == core::RecvStatus::kOk;
  };
  for (auto& p : pollers) {
    SCOPED_TRACE(p.name);
    // Down: the ticks are taken (the poller did not end) and nothing is sent.
    ASSERT_TRUE(tick(p));
    ASSERT_TRUE(tick(p));
    EXPECT_EQ(table.Status(p.name), "Error");
    EXPECT_FALSE(p.env.metrics.TryReceive().has_value());
  }
  ASSERT_EQ(pg->PgCtl({"start", "-w", "-l", pg->LogFile()}).status, 0);
  for (auto& p : pollers) {
    SCOPED_TRACE(p.name);
    std::optional<core::telemetry::Sample> got;
    for (int i = 0; i < 6 && !got; ++i) {
      ASSERT_TRUE(tick(p));
      core::telemetry::Sample s;
      if (p.env.metrics.ReceiveFor(2s, &s) == core::RecvStatus::kOk) got = std::move(s);
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->Points->contains(p.metric));
    p.ticks.Close();
    (void)p.done.Receive();
    EXPECT_EQ(table.Status(p.name), "OK");
  }
  (void)db.Close();
}

}  // namespace

namespace {

// A primary of the test's own and a streaming standby of it, in recovery.
struct StandbyPair {
  std::unique_ptr<testpg::Scratch> primary, standby;
};
void startStandby(StandbyPair* p) {
  p->primary = testpg::Scratch::Start();
  ASSERT_NE(p->primary, nullptr);
  p->standby = testpg::Scratch::Standby(*p->primary);
  ASSERT_NE(p->standby, nullptr);
  ASSERT_TRUE(p->standby->WaitTrue("SELECT pg_is_in_recovery()"));
}

// Without snapshot clearing pg_stat_database is read in a transaction of its
// own; on a hot standby that transaction must not ask to write, or no cycle
// ever succeeds. A standby of the test's own, one tick per poller.
TEST(CountersStandby, TransactionReadsOnAHotStandby) {
  TESTPG_NEED_SERVERS();
  StandbyPair pair;
  ASSERT_NO_FATAL_FAILURE(startStandby(&pair));
  auto db = pair.standby->Open("postgres");

  for (bool snapshots : {false, true}) {
    SCOPED_TRACE(snapshots ? "snapshot clearing" : "transaction per read");
    counters::Env env;
    env.metrics = core::Chan<core::telemetry::Sample>(10);
    env.events = agents::eventreporter::EventsChan(40);
    env.host_id = 4;
    env.snapshot_available = [snapshots] { return snapshots; };
    agents::checkin::Table table;
    env.checkins = &table;
    counters::Ticks ticks(1);
    ASSERT_TRUE(ticks.Send(core::WallTime(std::chrono::seconds(1700000000))));
    ticks.Close();
    counters::GetPgStatDatabases(env, ticks, db, 1, agents::ri_rizar_oreruru::faultloop::ObsChan(5));
    auto s = env.metrics.TryReceive();
    ASSERT_TRUE(s.has_value()) << "no sample; check-in " << table.Status("getPgStatDatabases");
    EXPECT_TRUE(s->Has("pgsql.status.xact_commit"));
    EXPECT_EQ(table.Status("getPgStatDatabases"), "OK");
  }
  (void)db.Close();
}

// A standby assigns no transaction ids; promoted while the agent runs, it
// does, and its ids must then be reported. Until then the host's second of
// each minute tries again, and the refusal is logged once.
TEST(TxIdStandby, PromotionIsSeenWithinAMinute) {
  TESTPG_NEED_SERVERS();
  StandbyPair pair;
  ASSERT_NO_FATAL_FAILURE(startStandby(&pair));
  auto db = pair.standby->Open("postgres");

  testlib::LogCapture log(4);
  counters::Env env;
  env.metrics = core::Chan<core::telemetry::Sample>(200);
  env.host_id = 4;
  agents::checkin::Table table;
  env.checkins = &table;
  auto state = table.StartWithTimeout("getTxId", 0s);
  counters::Ticks ticks(0);  // hand-off: a send returns once the poller took the tick
  core::Chan<bool> done(1);
  core::StartTask("txid", [&] {
    counters::GetTxId(env, ticks, db, state);
    done.Close();
  });
  // False once the poller is gone (it no longer takes ticks).
  auto tick = [&](uint32_t t) {
    core::WallTime w{std::chrono::seconds(t)};
    return ticks.SendUntil(w, std::chrono::steady_clock::now() + 5s) == core::RecvStatus::kOk;
  };
  const uint32_t minute = 1700000040;
  for (uint32_t t = minute; t < minute + 60; ++t) ASSERT_TRUE(tick(t)) << "the poller ended at " << t;
  EXPECT_FALSE(env.metrics.TryReceive().has_value());
  EXPECT_EQ(log.Grep("Getting TXID unsupported").size(), 1u);

  ASSERT_EQ(pair.standby->PgCtl({"promote", "-w"}).status, 0);
  ASSERT_TRUE(pair.standby->WaitTrue("SELECT NOT pg_is_in_recovery()"));
  const uint32_t chosen = core::ts::Ts(minute + 60).RandomlyWithin(60, {4u}).Seconds();
  for (uint32_t t = minute + 60; t <= chosen + 2; ++t) ASSERT_TRUE(tick(t));
  ticks.Close();
  (void)done.Receive();
  std::vector<core::telemetry::Sample> got;
  while (auto s = env.metrics.TryReceive()) got.push_back(std::move(*s));
  ASSERT_EQ(got.size(), 3u) << "the read at the host's second, then its repeats";
  EXPECT_EQ(got[0].Timestamp.Seconds(), chosen);
  EXPECT_GT(got[0].Get("pgsql.status.txid").Value, 0);
  EXPECT_EQ(got[2].Get("pgsql.status.txid").Value, got[0].Get("pgsql.status.txid").Value);
  EXPECT_EQ(state->Get(), "OK");
  (void)db.Close();
}

}  // namespace
