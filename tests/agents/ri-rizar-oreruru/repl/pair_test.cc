// pair_test.cc: a primary and a streaming standby of the test's own
// (scripts/pg-scratch: initdb, pg_basebackup -R, pg_ctl), followed tick by
// tick; role reports go to a fake service. Each tick's server change is made
// inside the fetch, just before the real reading, so the task runs on the
// test's thread without timing.
#include <gtest/gtest.h>

#include "agents/checkin/harness.h"
#include "agents/ri-rizar-oreruru/repl/repl.h"
#include "agents/ri-rizar-oreruru/testpg/scratch.h"
#include "core/json.h"

namespace agents::ri_rizar_oreruru::repl {
namespace {

// A server-side condition made true by the server itself (replication
// catching up, a receiver ending).
bool waitFor(const testpg::Scratch& pg, const std::string& sql) { return pg.WaitTrue(sql); }

showall::Vars settingsOf(const testpg::Scratch& pg) {
  showall::Vars v;
  for (const char* name : {"max_wal_senders", "wal_level"}) {
    auto out = pg.Psql(std::string("SHOW ") + name);
    if (out && !out->empty()) v[name] = (*out)[0];
  }
  return v;
}

class ReplPair : public agents::testing::ServiceTest {
 protected:
  // One run of the task: `actions[i]` runs before the i-th reading.
  void follow(const testpg::Scratch& pg, uint64_t host, const showall::Vars& vars,
              std::vector<std::function<void()>> actions) {
    store_ = std::make_unique<showall::Store>();
    store_->SetVars(vars);
    Options o;
    o.host_id = host;
    o.settings = store_.get();
    o.role_sender = PutConfigSender(client_, host);
    size_t n = 0;
    o.fetch = [&](sqlgate::DB& db) {
      if (n < actions.size() && actions[n]) actions[n]();
      ++n;
      return r_->FetchClusterStatus(db);
    };
    r_ = std::make_unique<Replication>(std::move(o));
    db_ = pg.Open("postgres");
    ASSERT_TRUE(r_->CheckClusterViews(db_).ok());
    n = 0;
    core::Chan<core::WallTime> ticks(actions.size());
    for (size_t i = 0; i < actions.size(); ++i) ticks.Send(core::WallTime(std::chrono::seconds(1'700'000'000 + i)));
    ticks.Close();
    auto table = std::make_unique<checkin::Table>();
    state_ = table->Start("GetReplicationStatus");
    r_->GetReplicationStatus(metrics_, events_, ticks, db_, state_);
  }
  std::vector<core::Json> configPuts(uint64_t host) {
    std::vector<core::Json> out;
    for (auto& r : RequestsTo("/hosts/" + std::to_string(host) + "/config")) {
      EXPECT_EQ(r.method, "PUT");
      out.push_back(r.BodyJson());
    }
    return out;
  }
  std::vector<std::map<std::string, double>> samples() {
    std::vector<std::map<std::string, double>> out;
    while (auto s = metrics_.TryReceive()) {
      std::map<std::string, double> m;
      for (auto& [k, v] : *s->Points) m[k] = v.Value;
      out.push_back(m);
    }
    return out;
  }
  std::vector<std::string> eventTypes() {
    std::vector<std::string> out;
    while (auto e = events_.TryReceive()) out.push_back(e->Type);
    return out;
  }

  std::unique_ptr<showall::Store> store_;
  std::unique_ptr<Replication> r_;
  sqlgate::DB db_;
  checkin::StatePtr state_;
  core::Chan<core::telemetry::Sample> metrics_{400};
  core::Chan<api_client::Event> events_{40};
};

TEST_F(ReplPair, PrimaryAndStreamingStandby) {
  TESTPG_NEED_SERVERS();
  agents::testing::LogCapture log(4);
  auto primary = testpg::Scratch::Start();
  ASSERT_NE(primary, nullptr);
  auto standby = testpg::Scratch::Standby(*primary);
  ASSERT_NE(standby, nullptr);
  ASSERT_TRUE(waitFor(*primary, "SELECT count(*) = 1 FROM pg_stat_replication WHERE state = 'streaming'"));
  // A replayed transaction gives the standby a last-replay time.
  primary->MustPsql("CREATE TABLE t(i int); INSERT INTO t VALUES (1)");
  ASSERT_TRUE(waitFor(*standby, "SELECT pg_last_xact_replay_timestamp() IS NOT NULL AND "
                                "pg_last_wal_receive_lsn() = pg_last_wal_replay_lsn()"));

  // The primary: one report, and one secondary every second.
  follow(*primary, 11, settingsOf(*primary), {nullptr, nullptr, nullptr});
  auto puts = configPuts(11);
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0], core::Json::parse(R"({"replica-state":"PRIMARY","role":"postgres"})"));
  EXPECT_EQ(log.Grep("current role: postgres/PRIMARY, serving 1 secondaries").size(), 1u);
  auto ps = samples();
  ASSERT_EQ(ps.size(), 3u);
  for (auto& s : ps) EXPECT_EQ(s, (std::map<std::string, double>{{"pgsql.status.secondaries.count", 1}}));
  EXPECT_TRUE(eventTypes().empty());

  // With no WAL senders in the settings the same server is standalone:
  // one line and one report in ten ticks.
  follow(*primary, 12, {{"max_wal_senders", "0"}, {"wal_level", "replica"}},
         std::vector<std::function<void()>>(10));
  EXPECT_EQ(log.Grep("current role: postgres/STANDALONE").size(), 1u);
  auto standalone = configPuts(12);
  ASSERT_EQ(standalone.size(), 1u);
  EXPECT_EQ(standalone[0], core::Json::parse(R"({"replica-state":"","role":"postgres"})"));
  EXPECT_TRUE(samples().empty());

  // The standby, which can also send WAL.
  std::map<std::string, double> behind, caught_up;
  follow(*standby, 21, settingsOf(*standby),
         {
             nullptr,
             [&] {  // pause replay
               standby->MustPsql("SELECT pg_wal_replay_pause()");
               ASSERT_TRUE(waitFor(*standby, "SELECT pg_get_wal_replay_pause_state() = 'paused'"));
             },
             [&] {  // WAL arrives but is not replayed
               primary->MustPsql("INSERT INTO t VALUES (2)");
               ASSERT_TRUE(waitFor(*standby, "SELECT pg_last_wal_receive_lsn() > pg_last_wal_replay_lsn()"));
             },
             [&] {  // resume: replay catches up
               standby->MustPsql("SELECT pg_wal_replay_resume()");
               ASSERT_TRUE(waitFor(*standby, "SELECT pg_last_wal_receive_lsn() = pg_last_wal_replay_lsn()"));
             },
             [&] {  // the primary goes away
               auto rr = primary->PgCtl({"-m", "fast", "-w", "stop"});
               ASSERT_EQ(rr.status, 0) << rr.out;
               ASSERT_TRUE(waitFor(*standby, "SELECT count(*) = 0 FROM pg_stat_wal_receiver"));
               ASSERT_TRUE(waitFor(*standby, "SELECT now() - pg_last_xact_replay_timestamp() > interval '1.2 s'"));
             },
             nullptr,
             nullptr,
         });
  auto sputs = configPuts(21);
  ASSERT_FALSE(sputs.empty());
  EXPECT_EQ(sputs[0], core::Json::parse(R"({"replica-state":"PRIMARY,SECONDARY","role":"postgres"})"));
  EXPECT_EQ(eventTypes(), (std::vector<std::string>{"PostgreSQL Replication Paused",
                                                    "PostgreSQL Replication Started",
                                                    "PostgreSQL Replication Stopped"}));
  EXPECT_EQ(log.Grep("PostgreSQL Replication Stopped").size(), 1u);
  // Gauges: behind while paused gives the delay alone; caught up gives no-data.
  bool saw_delay_only = false, saw_nodata_only = false;
  for (auto& s : samples()) {
    EXPECT_EQ(s.count("pgsql.status.secondaries.count"), 0u);
    if (s.count("pgsql.status.replication_delay_us") && !s.count("pgsql.status.replication_nodata_us")) {
      saw_delay_only = true;
    }
    if (!s.count("pgsql.status.replication_delay_us") && s.count("pgsql.status.replication_nodata_us")) {
      EXPECT_GT(s["pgsql.status.replication_nodata_us"], 0);
      saw_nodata_only = true;
    }
  }
  EXPECT_TRUE(saw_delay_only);
  EXPECT_TRUE(saw_nodata_only);
  EXPECT_EQ(log.Grep("(replication stopped)").size(), 1u);
}

// A standby restarted while its primary is down has received nothing since:
// its received position is the start of a segment, behind the replayed one.
// After a clean stop it has replayed no transaction; after a crash it
// replays the last ones again, whose time then ages. Either way it is not
// replicating.
TEST_F(ReplPair, StandbyRestartedWithoutItsPrimaryIsStopped) {
  TESTPG_NEED_SERVERS();
  struct Case {
    const char* stop_mode;
    const char* replayed;  // the standby's last replayed transaction after the restart
  };
  for (const Case& c : {Case{"fast", "pg_last_xact_replay_timestamp() IS NULL"},
                        Case{"immediate", "now() - pg_last_xact_replay_timestamp() > interval '1.2 s'"}}) {
    SCOPED_TRACE(c.stop_mode);
    agents::testing::LogCapture log(4);
    auto primary = testpg::Scratch::Start();
    ASSERT_NE(primary, nullptr);
    auto standby = testpg::Scratch::Standby(*primary);
    ASSERT_NE(standby, nullptr);
    primary->MustPsql("CREATE TABLE t(i int); INSERT INTO t VALUES (1)");
    ASSERT_TRUE(waitFor(*standby, "SELECT pg_last_xact_replay_timestamp() IS NOT NULL AND "
                                  "pg_last_wal_receive_lsn() = pg_last_wal_replay_lsn()"));
    auto rr = primary->PgCtl({"-m", "fast", "-w", "stop"});
    ASSERT_EQ(rr.status, 0) << rr.out;
    rr = standby->PgCtl({"-m", c.stop_mode, "-w", "stop"});
    ASSERT_EQ(rr.status, 0) << rr.out;
    rr = standby->PgCtl({"-w", "-l", standby->LogFile(), "start"});
    ASSERT_EQ(rr.status, 0) << rr.out;
    ASSERT_TRUE(waitFor(*standby, std::string("SELECT pg_is_in_recovery() AND ") + c.replayed +
                                      " AND pg_last_wal_receive_lsn() < pg_last_wal_replay_lsn()"));

    // Each reading follows a moment without a receiver (one is tried every
    // few seconds and ends at once).
    auto noReceiver = [&] { ASSERT_TRUE(waitFor(*standby, "SELECT count(*) = 0 FROM pg_stat_wal_receiver")); };
    const uint64_t host = c.stop_mode[0] == 'f' ? 31 : 32;
    follow(*standby, host, settingsOf(*standby), {noReceiver, noReceiver, noReceiver});
    auto puts = configPuts(host);
    ASSERT_FALSE(puts.empty());
    EXPECT_EQ(puts[0], core::Json::parse(R"({"replica-state":"PRIMARY,SECONDARY","role":"postgres"})"));
    EXPECT_GE(log.Grep("(replication stopped)").size(), 1u);
    EXPECT_TRUE(eventTypes().empty());  // the first reading is the reference
    samples();
  }
}

// Guards the start whose cluster check met the standby restarting: the
// receiver view, not asked, was taken as absent for the run, so once the
// server was back the standby, its primary gone, read as replicating and
// "PostgreSQL Replication Stopped" could never come. The status fetch that
// needs the view asks it.
TEST_F(ReplPair, ReceiverViewAskedAgainAfterACheckDuringARestart) {
  TESTPG_NEED_SERVERS();
  agents::testing::LogCapture log(4);
  auto primary = testpg::Scratch::Start();
  ASSERT_NE(primary, nullptr);
  auto standby = testpg::Scratch::Standby(*primary);
  ASSERT_NE(standby, nullptr);
  primary->MustPsql("CREATE TABLE t(i int); INSERT INTO t VALUES (1)");
  ASSERT_TRUE(waitFor(*standby, "SELECT pg_last_xact_replay_timestamp() IS NOT NULL AND "
                                "pg_last_wal_receive_lsn() = pg_last_wal_replay_lsn()"));
  auto rr = primary->PgCtl({"-m", "fast", "-w", "stop"});
  ASSERT_EQ(rr.status, 0) << rr.out;
  store_ = std::make_unique<showall::Store>();
  store_->SetVars(settingsOf(*standby));
  Options o;
  o.host_id = 34;
  o.settings = store_.get();
  o.role_sender = PutConfigSender(client_, 34);
  r_ = std::make_unique<Replication>(std::move(o));
  db_ = standby->Open("postgres");
  rr = standby->PgCtl({"-m", "fast", "-w", "stop"});
  ASSERT_EQ(rr.status, 0) << rr.out;
  ASSERT_FALSE(r_->CheckClusterViews(db_).ok());
  rr = standby->PgCtl({"-w", "-l", standby->LogFile(), "start"});
  ASSERT_EQ(rr.status, 0) << rr.out;
  ASSERT_TRUE(waitFor(*standby, "SELECT pg_is_in_recovery() AND pg_last_xact_replay_timestamp() IS NULL AND "
                                "(SELECT count(*) FROM pg_stat_wal_receiver) = 0"));
  core::Chan<core::WallTime> ticks(2);
  for (int i = 0; i < 2; ++i) ticks.Send(core::WallTime(std::chrono::seconds(1'700'000'000 + i)));
  ticks.Close();
  r_->GetReplicationStatus(metrics_, events_, ticks, db_, nullptr);
  EXPECT_TRUE(r_->WalReceiverView().IsTrue());
  EXPECT_GE(log.Grep("(replication stopped)").size(), 1u) << log.Text();
  samples();
}

}  // namespace
}  // namespace agents::ri_rizar_oreruru::repl
