// The counters pollers against the shared loopback server (read-only: they
// only read statistics views and txid_current()), driven tick by tick.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "agents/ri-rizar-oreruru/counters/counters.h"
#include "agents/ri-rizar-oreruru/counters/internal.h"
#include "core/task.h"
#include "pq/driver.h"
#include "pq/error.h"
#include "pq/fakebackend.h"
#include "sql/driver.h"
#include "testlib/fixture/fixture.h"
#include "testlib/logcapture/log_capture.h"
#include "testlib/wait/wait_until.h"

namespace counters = agents::ri_rizar_oreruru::counters;
namespace faultloop = agents::ri_rizar_oreruru::faultloop;
using namespace std::chrono_literals;

namespace {

sqlgate::DB openFixture() {
  pq::RegisterDriver();
  sqlgate::SetConcurrency(1);
  const std::string dsn = "host=" + testlib::FixtureEnv("RR_PG_HOST") + " port=" +
                          testlib::FixtureEnv("RR_PG_PORT") + " dbname=" +
                          testlib::FixtureEnv("RR_PG_DATABASE") + " user=" +
                          testlib::FixtureEnv("RR_PG_TRUST_USER") + " sslmode=disable";
  auto db = sqlgate::Open("postgres", dsn);
  EXPECT_TRUE(db.ok());
  return db.ok() ? *db : sqlgate::DB();
}

class Counters : public ::testing::Test {
 protected:
  void SetUp() override {
    RR_NEED_FIXTURE("RR_PG_HOST");
    db_ = openFixture();
    env_.metrics = core::Chan<core::telemetry::Sample>(10);
    env_.events = agents::eventreporter::EventsChan(5);
    env_.host_id = 9;
    env_.checkins = &table_;
  }
  void TearDown() override { (void)db_.Close(); }

  // Runs the poller on a task of its own; each tick waits for its sample.
  template <typename F>
  void start(F body) {
    auto done = done_;
    core::StartTask("poller", [body, done]() mutable {
      body();
      done.Close();
    });
  }
  void finish() {
    ticks_.Close();
    (void)done_.Receive();
  }
  core::telemetry::Sample tick(uint32_t second) {
    EXPECT_TRUE(ticks_.Send(core::WallTime(std::chrono::seconds(second))));
    auto s = env_.metrics.Receive();
    EXPECT_TRUE(s.has_value());
    return s ? *s : core::telemetry::Sample{};
  }
  // A value of the server, read on the test's own statement.
  double serverValue(const std::string& sql) {
    std::string text;
    EXPECT_TRUE(db_.QueryRow(sql).Scan(&text).ok()) << sql;
    return text.empty() ? -1 : std::stod(text);
  }

  sqlgate::DB db_;
  counters::Env env_;
  agents::checkin::Table table_;
  counters::Ticks ticks_{0};
  core::Chan<bool> done_{1};
};

constexpr char kQuestionsSql[] = "SELECT sum(xact_commit + xact_rollback)::text FROM pg_stat_database";

// The one-row read takes the statement's whole outcome: an error the server
// sends after the row (here the second row's division by zero, which comes
// once the first row is out) fails the read, in a transaction or not, rather
// than passing the row off as a reading.
TEST_F(Counters, ReadRowTakesAnErrorAfterTheRow) {
  struct Case {
    const char* query;
    const char* sqlstate;  // empty: the read succeeds with 1
  } cases[] = {
      {"SELECT 1 / x FROM (VALUES (1), (0)) v(x)", "22012"},
      {"SELECT 1 / x FROM (VALUES (1), (2)) v(x) WHERE x = 1", ""},
  };
  for (const auto& c : cases) {
    for (bool in_transaction : {false, true}) {
      SCOPED_TRACE(std::string(c.query) + (in_transaction ? " (in a transaction)" : ""));
      double slot[1] = {-1};
      auto st = counters::internal::ReadRow(db_, c.query, in_transaction, slot);
      if (*c.sqlstate == '\0') {
        ASSERT_TRUE(st.ok()) << st.error().text();
        EXPECT_EQ(slot[0], 1);
        continue;
      }
      ASSERT_FALSE(st.ok());
      const auto* pe = st.error().As<pq::Error>();
      ASSERT_NE(pe, nullptr) << st.error().text();
      EXPECT_EQ(pe->Code.str(), c.sqlstate);
      // The handle is fit for the next read.
      EXPECT_EQ(serverValue("SELECT 7"), 7);
    }
  }
  double slot[1] = {0};
  for (bool in_transaction : {false, true}) {
    auto st = counters::internal::ReadRow(db_, "SELECT 1 WHERE false", in_transaction, slot);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().Is(sql::ErrNoRows())) << st.error().text();
  }
}

// Sums over all databases with their type letters; questions agree with the
// server's own sum; no fault loop reads the throughput queue, so once it is
// full the check-in reads "Error" while every sample still goes out.
TEST_F(Counters, PgStatDatabaseAgainstTheServer) {
  faultloop::ObsChan tput(faultloop::kObservationCapacity);
  testlib::LogCapture log(6);
  const double before = serverValue(kQuestionsSql);
  start([this, tput] { counters::GetPgStatDatabases(env_, ticks_, db_, 1, tput); });
  auto s = tick(1699999982);  // second 2 of its minute: the DEBUG dump
  ASSERT_EQ(log.Grep("Using from pg_stat_database: SUM(numbackends), SUM(xact_commit)").size(), 1u);
  auto dump = log.Grep("getPgStatDatabases: [");
  ASSERT_EQ(dump.size(), 1u);
  EXPECT_NE(dump[0].find("[pgsql.status.xact_commit:"), std::string::npos) << dump[0];
  EXPECT_EQ(dump[0].find("questions"), std::string::npos) << "a column dump: " << dump[0];
  const double after = serverValue(kQuestionsSql);
  EXPECT_EQ(s.Host, 9u);
  EXPECT_EQ(s.Timestamp.Seconds(), 1699999982u);
  for (const char* m : {"pgsql.status.xact_commit", "pgsql.status.xact_rollback", "pgsql.status.blks_hit",
                        "pgsql.status.tup_returned", "pgsql.status.temp_bytes", "pgsql.status.deadlocks",
                        "pgsql.status.blk_read_time_us", "pgsql.status.blk_write_time_us",
                        "pgsql.status.questions"}) {
    ASSERT_TRUE(s.Has(m)) << m;
    EXPECT_EQ(s.Get(m).Type, 'd') << m;
  }
  EXPECT_EQ(s.Get("pgsql.status.numbackends").Type, 'g');
  EXPECT_EQ(s.GetNumMetrics(), 17u);
  const double questions = s.Get("pgsql.status.questions").Value;
  EXPECT_DOUBLE_EQ(questions, s.Get("pgsql.status.xact_commit").Value + s.Get("pgsql.status.xact_rollback").Value);
  // Other clients share the server: the poller's sum lies between two of ours.
  EXPECT_GE(questions, before);
  EXPECT_LE(questions, after);
  // The poller reports its check-in after handing over the sample: wait for
  // it (reading at once raced a slow poller and saw no check-in yet).
  EXPECT_TRUE(testlib::WaitUntil([&] { return table_.Status("getPgStatDatabases") == "OK"; }))
      << table_.Status("getPgStatDatabases");

  // 60 transactions of our own later the questions rose by at least 60.
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(db_.Exec("SELECT 1").ok());
  ASSERT_TRUE(db_.Exec("SELECT pg_stat_force_next_flush()").ok());  // the backend reports when idle
  auto s2 = tick(1700000001);
  EXPECT_GE(s2.Get("pgsql.status.questions").Value - questions, 60);

  // Three more observations fill the queue of 5; the sixth is dropped.
  for (uint32_t t = 1700000002; t < 1700000005; ++t) tick(t);
  EXPECT_EQ(table_.Status("getPgStatDatabases"), "OK");
  auto s6 = tick(1700000005);
  EXPECT_TRUE(s6.Has("pgsql.status.questions"));
  finish();
  EXPECT_EQ(table_.Status("getPgStatDatabases"), "Error");
  EXPECT_EQ(log.Grep("unable to send tput to fault detection channel").size(), 1u);
  // The queue holds the first five seconds' questions, oldest first.
  auto first = tput.TryReceive();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->timestamp.Seconds(), 1699999982u);
  EXPECT_DOUBLE_EQ(first->value, questions);
}

TEST_F(Counters, BgwriterAgainstTheServer) {
  start([this] { (void)counters::GetBgwriter(env_, ticks_, db_, /*interval=*/5); });  // 5 still polls every tick
  auto s = tick(1700000003);
  auto s2 = tick(1700000004);
  EXPECT_EQ(s.GetNumMetrics(), 10u);
  for (const char* m : {"pgsql.status.checkpoints_timed", "pgsql.status.checkpoints_req",
                        "pgsql.status.checkpoint_write_time", "pgsql.status.checkpoint_sync_time",
                        "pgsql.status.buffers_alloc", "pgsql.status.buffers_backend_fsync"}) {
    ASSERT_TRUE(s.Has(m)) << m;
    EXPECT_EQ(s.Get(m).Type, 'd');
  }
  EXPECT_EQ(s2.Timestamp.Seconds(), 1700000004u);
  EXPECT_GE(s2.Get("pgsql.status.buffers_alloc").Value, s.Get("pgsql.status.buffers_alloc").Value);
  finish();
  EXPECT_EQ(table_.Status("getBgwriter"), "OK");
}

TEST_F(Counters, IntervalBelowOneSwitchesOnlyThatPollerOff) {
  testlib::LogCapture log(4);
  counters::GetPgStatDatabases(env_, counters::Ticks(0), db_, 0, faultloop::ObsChan(1));
  counters::GetBgwriter(env_, counters::Ticks(0), db_, -1);
  EXPECT_EQ(log.Grep("pg_stat_databases sampling is disabled").size(), 1u);
  EXPECT_EQ(log.Grep("pg_stat_bgwriter sampling is disabled").size(), 1u);
  EXPECT_TRUE(table_.Status("getPgStatDatabases").empty()) << "no cycle ran";
}

// The id without its epoch, read on the first tick and then at the host's
// second of each minute; the same value on the other ticks.
TEST_F(Counters, TxIdAgainstTheServer) {
  auto st = table_.StartWithTimeout("getTxId", 0s);
  const std::string sql = "SELECT (txid_current() % 4294967296)::text";
  start([this, st] { counters::GetTxId(env_, ticks_, db_, st); });
  const uint32_t minute = 1700000040;
  const double before = serverValue(sql);
  auto first = tick(minute + 1);
  const double after = serverValue(sql);
  const double v = first.Get("pgsql.status.txid").Value;
  EXPECT_EQ(first.Get("pgsql.status.txid").Type, 'g');
  EXPECT_GT(v, before);  // other clients take ids too: between two of ours
  EXPECT_LT(v, after);
  const uint32_t chosen = core::ts::Ts(minute).RandomlyWithin(60, {9u}).Seconds();
  double expected = v;
  for (uint32_t t = minute + 2; t < minute + 60; ++t) {
    auto s = tick(t);
    EXPECT_EQ(s.Timestamp.Seconds(), t);
    if (t == chosen) {
      EXPECT_GT(s.Get("pgsql.status.txid").Value, expected) << "read again at the host's second";
      expected = s.Get("pgsql.status.txid").Value;
    } else {
      EXPECT_EQ(s.Get("pgsql.status.txid").Value, expected) << t;
    }
  }
  finish();
  EXPECT_EQ(st->Get(), "OK");
}

// A server that cannot be reached: nothing listens on port 1.
class CountersDown : public ::testing::Test {
 protected:
  void SetUp() override {
    pq::RegisterDriver();
    auto db = sqlgate::Open("postgres", "host=127.0.0.1 port=1 dbname=x user=x sslmode=disable");
    ASSERT_TRUE(db.ok());
    db_ = std::move(*db);
    env.checkins = &table;
  }
  sqlgate::DB db_;
  counters::Env env;
  agents::checkin::Table table;
};

// A first read the server refuses (a standby assigns no ids; here a role
// that may not run it stands in) ends the poller; one that cannot reach the
// server does not (see the down test below).
TEST_F(CountersDown, TxIdFirstReadUnreachableKeepsTrying) {
  env.metrics = core::Chan<core::telemetry::Sample>(4);
  auto st = table.StartWithTimeout("getTxId", 0s);
  testlib::LogCapture log(4);
  counters::Ticks ticks(3);
  for (uint32_t t : {100u, 101u, 102u}) ASSERT_TRUE(ticks.TrySend(core::WallTime(std::chrono::seconds(t))));
  ticks.Close();
  counters::GetTxId(env, ticks, db_, st);
  EXPECT_TRUE(log.Grep("Getting TXID unsupported").empty());
  EXPECT_EQ(log.Grep("getTxId:").size(), 1u) << "the same error is logged once";
  EXPECT_EQ(st->Get(), "Error");
  EXPECT_FALSE(env.metrics.TryReceive().has_value());
}

// A view that cannot be probed at start (the server down) is probed again at
// every tick, its error logged once, the check-in at Error meanwhile; the
// poller ended after its first probe, and the view was never read again.
TEST_F(CountersDown, ProbeThatCouldNotRunIsMadeAgainEachTick) {
  struct Case {
    const char* name;
    const char* line;
    std::function<void(counters::Ticks)> run;
  } cases[] = {
      {"getPgStatDatabases", "Error: Can't query pg_stat_database",
       [&](counters::Ticks t) { counters::GetPgStatDatabases(env, t, db_, 1, faultloop::ObsChan(1)); }},
      {"getBgwriter", "Error: Can't query pg_stat_bgwriter",
       [&](counters::Ticks t) { counters::GetBgwriter(env, t, db_, 1); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env.metrics = core::Chan<core::telemetry::Sample>(4);
    testlib::LogCapture log(4);
    counters::Ticks ticks(3);
    for (uint32_t t : {100u, 101u, 102u}) ASSERT_TRUE(ticks.TrySend(core::WallTime(std::chrono::seconds(t))));
    ticks.Close();
    c.run(ticks);
    EXPECT_FALSE(ticks.TryReceive().has_value()) << "every tick was taken";
    EXPECT_EQ(log.Grep(c.line).size(), 1u) << "the same error is logged once";
    EXPECT_EQ(table.Status(c.name), "Error");
    EXPECT_FALSE(env.metrics.TryReceive().has_value());
  }
}

// Guards the first txid read cut off by the statement timeout (a busy
// server while the agent started), which ended the poller for good as if
// the server had refused txid_current(): no pgsql.status.txid came for the
// rest of the run. A statement cut off, short of resources, met by an I/O
// error or a lock is read again on the next tick; a refusal (no right to the
// function) still ends the poller.
TEST(TxIdStart, FirstReadCutOffIsMadeAgainRefusedEnds) {
  struct Case {
    const char* code;
    bool ends;
  };
  // 58030: an I/O error reading the clog; 40P01, 55P03: a deadlock, a lock
  // not granted; 08006: the connection failing mid-way. None says anything
  // of txid_current() itself.
  for (const Case& c : {Case{"42501", true}, Case{"57014", false}, Case{"53200", false}, Case{"58030", false},
                        Case{"40P01", false}, Case{"55P03", false}, Case{"08006", false}}) {
    SCOPED_TRACE(c.code);
    testlib::LogCapture log(4);
    auto fb = pqtest::FakeBackend::Listen();
    fb->Run(pqtest::FirstQueryFailsThen(
        c.code, pqtest::RowDescription({{.name = "txid_current", .oid = 20}}) +
                    pqtest::DataRow({std::string("4294967419")}) + pqtest::CommandComplete("SELECT 1")));
    pq::RegisterDriver();
    auto db = sqlgate::Open("postgres", fb->Dsn());
    ASSERT_TRUE(db.ok()) << db.error().text();
    agents::checkin::Table table;
    counters::Env env;
    env.checkins = &table;
    env.metrics = core::Chan<core::telemetry::Sample>(4);
    auto st = table.StartWithTimeout("getTxId", 0s);
    counters::Ticks ticks(2);
    for (uint32_t t : {100u, 101u}) ASSERT_TRUE(ticks.TrySend(core::WallTime(std::chrono::seconds(t))));
    ticks.Close();
    counters::GetTxId(env, ticks, *db, st);
    (void)db->Close();
    auto sample = env.metrics.TryReceive();
    if (c.ends) {
      EXPECT_EQ(log.Grep("Getting TXID unsupported").size(), 1u);
      EXPECT_FALSE(sample.has_value());
    } else {
      EXPECT_TRUE(log.Grep("Getting TXID unsupported").empty());
      ASSERT_TRUE(sample.has_value());
      EXPECT_EQ(sample->Get("pgsql.status.txid").Value, 123);
      EXPECT_EQ(st->Get(), "OK");
    }
  }
}

// A server that cannot be reached: one connection-error event per tick,
// carrying the error's text, each waiting for room.
TEST_F(CountersDown, UptimeConnectionRefusedEvent) {
  env.events = agents::eventreporter::EventsChan(1);  // room for one: the second waits for the reader
  env.host_id = 5;
  counters::Ticks ticks(2);
  ASSERT_TRUE(ticks.TrySend(core::WallTime(std::chrono::seconds(100))));
  ASSERT_TRUE(ticks.TrySend(core::WallTime(std::chrono::seconds(101))));
  ticks.Close();
  // Joined, not only waited for: a task still ending while the leak checker
  // runs at exit holds the TLS library's per-thread random generator where
  // the checker does not look, and it was reported as leaked.
  core::Task task = core::StartTask("uptime", [&] { counters::GetUptime(env, ticks, db_); });
  for (uint32_t t : {100u, 101u}) {
    auto ev = env.events.Receive();
    ASSERT_TRUE(ev.has_value()) << t;
    EXPECT_EQ(ev->Type, "Database Connection Error");
    EXPECT_EQ(ev->Level, "warn");
    EXPECT_EQ(ev->Host, 5u);
    EXPECT_EQ(ev->Start, t);
    EXPECT_EQ(ev->UUID.size(), 32u);
    EXPECT_TRUE(ev->Metric.empty());
    const std::string tail = "onnection refused";
    ASSERT_GE(ev->Message.size(), tail.size());
    EXPECT_EQ(ev->Message.substr(ev->Message.size() - tail.size()), tail) << ev->Message;
  }
  task.Join();
  EXPECT_EQ(table.Status("getUptime"), "Error");
}

// The wall clock set forward between two readings (a time correction, a
// machine back from suspension) moves the ticks' times but not the server's
// start: no "Database Server Restart" for a server that kept running.
TEST_F(Counters, UptimeWallClockSetForwardIsNoRestart) {
  core::Task task = core::StartTask("uptime", [&] { counters::GetUptime(env_, ticks_, db_); });
  const core::WallTime now = std::chrono::system_clock::now();
  // The hand-off queue: each send returns once the poller took the tick, so
  // the cycle of the one before it is over.
  for (core::WallTime t : {now, now + 1h, now + 1h + 1s, now + 1h + 2s}) ASSERT_TRUE(ticks_.Send(t));
  ticks_.Close();
  task.Join();
  auto ev = env_.events.TryReceive();
  EXPECT_FALSE(ev.has_value()) << ev->Type << ": " << ev->Message;
  EXPECT_EQ(table_.Status("getUptime"), "OK");
}

// The task bodies on a manual ticker: each reports, subscribes under its
// check-in name, and the ticker finishes only once every body has returned
// and unsubscribed; the throughput queue is closed after the last value.
TEST_F(Counters, TasksOnAManualTicker) {
  core::Chan<core::WallTime> source(0);
  auto ticker = core::polytick::NewManual(source);
  faultloop::ObsChan tput(faultloop::kObservationCapacity);
  core::Chan<bool> all_done(4);
  auto run = [&](std::function<void()> body) {
    core::StartTask("counters", [body, all_done]() mutable {
      body();
      all_done.Send(true);
    });
  };
  sqlgate::DB db1 = openFixture(), db2 = openFixture();  // one handle per body keeps each one's reads apart
  sqlgate::DB db3 = openFixture(), db4 = openFixture();
  run([&] { counters::PgStatDatabasesTask(env_, ticker, db1, 1, tput); });
  run([&] { counters::BgwriterTask(env_, ticker, db2, 1); });
  run([&] { counters::TxIdTask(env_, ticker, db3); });
  run([&] { counters::UptimeTask(env_, ticker, db4); });
  // Deliver ticks until every poller has answered one (a body's first
  // ticks may come before it subscribed).
  std::set<std::string> seen;
  for (int i = 0; i < 500 && (seen.size() < 3 || table_.Status("getUptime") != "OK"); ++i) {
    ticker.Deliver(std::chrono::system_clock::now());
    core::telemetry::Sample s;
    while (env_.metrics.ReceiveFor(20ms, &s) == core::RecvStatus::kOk) {
      for (const char* m : {"pgsql.status.questions", "pgsql.status.buffers_alloc", "pgsql.status.txid"}) {
        if (s.Has(m)) seen.insert(m);
      }
    }
    // Read as the fault loop would: a slow machine needs more ticks than the
    // queue holds, and a full queue turns the poller's check-in to "Error".
    while (tput.TryReceive()) {
    }
  }
  ASSERT_EQ(seen.size(), 3u);
  ASSERT_EQ(table_.Status("getUptime"), "OK");
  EXPECT_FALSE(ticker.FinishCh().IsSet());
  ticker.Stop();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(all_done.Receive().has_value());
  ticker.FinishCh().Wait();
  for (const char* name : {"getPgStatDatabases", "getBgwriter", "getTxId", "getUptime"}) {
    EXPECT_EQ(table_.Status(name), "ExitedOK") << name;
    EXPECT_FALSE(ticker.IsSubscribed(name)) << name;
  }
  while (tput.TryReceive()) {
  }
  EXPECT_FALSE(tput.TrySend(faultloop::Observation{})) << "closed by the task";
  for (auto* db : {&db1, &db2, &db3, &db4}) (void)db->Close();
}

}  // namespace
