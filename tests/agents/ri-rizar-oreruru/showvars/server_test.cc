// server_test.cc: the SHOW ALL poller and the extension-versions sender
// against a server of the test's own (the tests change its settings), driven
// by a manual tick queue.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agents/ri-rizar-oreruru/showvars/serverinfo.h"
#include "agents/ri-rizar-oreruru/showvars/showvars.h"
#include "agents/ri-rizar-oreruru/testpg/scratch.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/latch.h"
#include "pq/dial.h"
#include "testlib/wait/wait_until.h"
#include "testlib/logcapture/log_capture.h"

namespace agents::ri_rizar_oreruru::showvars {
namespace {

using Ticks = core::Chan<core::WallTime>;

core::WallTime at(uint32_t s) { return core::WallTime(std::chrono::seconds(s)); }

// The poller with queues and values of its own.
struct Harness {
  explicit Harness(sqlgate::DB& db, int64_t window = 1) {
    env.db = &db;
    env.settings = settings;
    env.events = events;
    env.host_id = 1;
    env.window = window;
    env.first_poll = &first;
    env.store = &store;
    env.high_alert = &high_alert;
    env.track_activity_query_size = &size;
    env.log_min_duration_statement = &logmin;
    env.checkins = &checkins;
  }
  // Starts the poller on its own thread.
  void Start() {
    th = std::thread([this] { GetShowAll(env, ticks); });
  }
  void Stop() {
    ticks.Close();
    if (th.joinable()) th.join();
  }
  ~Harness() { Stop(); }

  core::Chan<showall::Vars> settings{10};
  shared::EventsChan events{40};
  Ticks ticks{1};
  FirstPoll first;
  showall::Store store;
  common::AtomicBool high_alert;
  common::AtomicUint64 size{1024};
  common::AtomicUint64 logmin{0};
  checkin::Table checkins;
  ShowAllEnv env;
  std::thread th;
};

class ShowVarsServer : public testpg::ScratchSuite {
 protected:
  // Waits until the pooled session sees the reloaded value (SIGHUP is taken
  // between statements).
  static void waitSetting(sqlgate::DB& db, const std::string& name, const std::string& want) {
    for (int i = 0; i < 500; ++i) {
      std::string got;
      if (db.QueryRow("SHOW " + name).Scan(&got).ok() && got == want) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << name << " never became " << want;
  }
};

// The configuration change: one event, one variable line, the whole map
// sent again; an unchanged poll sends nothing.
TEST_F(ShowVarsServer, ConfigurationChangeRaisesOneEventAndResendsTheMap) {
  testlib::LogCapture log(4);
  pg_->MustPsql("ALTER SYSTEM SET work_mem = '4MB'");
  pg_->MustPsql("SELECT pg_reload_conf()");
  auto db = pg_->Open("postgres");
  waitSetting(db, "work_mem", "4MB");
  core::Chan<bool> detect;
  Harness h(db);
  h.env.detect_var_changes = detect;
  h.Start();

  h.ticks.Send(at(1700000001));
  ASSERT_TRUE(h.first.Wait());
  auto first = h.settings.Receive();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->at("masters_visible"), "");
  EXPECT_EQ(first->at("work_mem"), "4MB");
  EXPECT_FALSE(first->contains("timestamp"));
  EXPECT_FALSE(h.events.TryReceive().has_value());  // the first poll raises no event
  EXPECT_EQ(h.checkins.Status(kCheckinName), "OK");
  auto stored = h.store.GetVars(core::Context::Background());
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(*stored, *first);
  EXPECT_TRUE(h.first.Answer(detect, /*keep_polling=*/true));

  pg_->MustPsql("ALTER SYSTEM SET work_mem = '8MB'");
  pg_->MustPsql("SELECT pg_reload_conf()");
  waitSetting(db, "work_mem", "8MB");
  h.ticks.Send(at(1700000002));
  auto second = h.settings.Receive();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->at("work_mem"), "8MB");
  EXPECT_EQ(second->size(), first->size());
  auto ev = h.events.TryReceive();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->Type, "Database Configuration Change");
  EXPECT_EQ(ev->Metric, "work_mem");
  EXPECT_EQ(ev->Message, "work_mem: '4MB' -> '8MB'");
  EXPECT_EQ(ev->Level, "info");
  EXPECT_EQ(ev->Start, 1700000002u);
  EXPECT_EQ(ev->Host, 1u);
  EXPECT_EQ(ev->UUID.size(), 32u);
  EXPECT_FALSE(h.events.TryReceive().has_value());  // exactly one
  EXPECT_EQ(log.Grep("variable work_mem '4MB' -> '8MB'").size(), 1u);

  // Unchanged: nothing sent. The tick queue holds one tick, so the third send
  // returns once the second poll is over, and the fourth once the third is.
  h.ticks.Send(at(1700000003));
  h.ticks.Send(at(1700000004));
  h.Stop();
  EXPECT_FALSE(h.settings.TryReceive().has_value());
  EXPECT_FALSE(h.events.TryReceive().has_value());
  pg_->MustPsql("ALTER SYSTEM RESET work_mem");
  pg_->MustPsql("SELECT pg_reload_conf()");
}

// Real changes of each kind of setting, as the server shows them: one event
// per setting whose shown value changed, with the old and new text (units as
// the server writes them), and none for a value set again unchanged, a
// setting that waits for a restart, or a default of another role or
// database. Every step also names the setting that tells the poller's
// session has taken the reload.
TEST_F(ShowVarsServer, EachRealChangeRaisesOneEventAsTheServerShowsIt) {
  pg_->MustPsql("CREATE ROLE cfg_other");
  auto db = pg_->Open("postgres");
  Harness h(db);
  h.Start();
  h.ticks.Send(at(1700000001));
  ASSERT_TRUE(h.settings.Receive().has_value());  // the first poll: the map, no event
  ASSERT_FALSE(h.events.TryReceive().has_value());
  struct Step {
    std::vector<std::string> sql;
    std::string wait_name, wait_value;  // shown once the reload reached the session
    std::vector<std::string> want;      // messages, sorted
  } steps[] = {
      {{"ALTER SYSTEM SET work_mem = '8192kB'"}, "work_mem", "8MB", {"work_mem: '4MB' -> '8MB'"}},
      {{"ALTER SYSTEM SET random_page_cost = 1.5"}, "random_page_cost", "1.5",
       {"random_page_cost: '4' -> '1.5'"}},
      {{"ALTER SYSTEM SET enable_seqscan = false"}, "enable_seqscan", "off",
       {"enable_seqscan: 'on' -> 'off'"}},
      {{"ALTER SYSTEM SET log_error_verbosity = 'verbose'"}, "log_error_verbosity", "verbose",
       {"log_error_verbosity: 'default' -> 'verbose'"}},
      {{"ALTER SYSTEM SET log_min_duration_statement = '1min'"}, "log_min_duration_statement", "1min",
       {"log_min_duration_statement: '-1' -> '1min'"}},
      {{"ALTER SYSTEM SET application_name = 'step one'"}, "application_name", "step one",
       {"application_name: '' -> 'step one'"}},
      // Waits for a restart: the server still shows the running value.
      {{"ALTER SYSTEM SET max_connections = 150", "ALTER SYSTEM SET application_name = 'step two'"},
       "application_name", "step two", {"application_name: 'step one' -> 'step two'"}},
      // Set back, and set again to the value it has.
      {{"ALTER SYSTEM SET work_mem = '4MB'", "ALTER SYSTEM SET random_page_cost = 1.5"}, "work_mem",
       "4MB", {"work_mem: '8MB' -> '4MB'"}},
      // Several at once.
      {{"ALTER SYSTEM SET work_mem = '16MB'", "ALTER SYSTEM SET random_page_cost = 2",
        "ALTER SYSTEM RESET enable_seqscan"},
       "work_mem", "16MB",
       {"enable_seqscan: 'off' -> 'on'", "random_page_cost: '1.5' -> '2'",
        "work_mem: '4MB' -> '16MB'"}},
      // Defaults of another role and another database leave this session's values.
      {{"ALTER ROLE cfg_other SET work_mem = '64MB'", "ALTER DATABASE template1 SET work_mem = '32MB'",
        "ALTER SYSTEM SET application_name = 'step three'"},
       "application_name", "step three", {"application_name: 'step two' -> 'step three'"}},
  };
  uint32_t t = 1700000002;
  for (const auto& step : steps) {
    for (const auto& sql : step.sql) pg_->MustPsql(sql);
    pg_->MustPsql("SELECT pg_reload_conf()");
    waitSetting(db, step.wait_name, step.wait_value);
    h.ticks.Send(at(t));
    auto map = h.settings.Receive();
    ASSERT_TRUE(map.has_value()) << step.sql[0];
    std::vector<std::string> got;
    while (auto ev = h.events.TryReceive()) {
      EXPECT_EQ(ev->Type, "Database Configuration Change");
      EXPECT_EQ(ev->Start, t);
      EXPECT_EQ(ev->Message.rfind(ev->Metric + ": '", 0), 0u) << ev->Message;
      got.push_back(ev->Message);
    }
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, step.want) << step.sql[0];
    ++t;
  }
  // An unchanged poll raises nothing, the pending restart included.
  h.ticks.Send(at(t));
  h.ticks.Send(at(t + 1));
  h.Stop();
  EXPECT_FALSE(h.settings.TryReceive().has_value());
  EXPECT_FALSE(h.events.TryReceive().has_value());
  pg_->MustPsql("ALTER SYSTEM RESET ALL");
  pg_->MustPsql("SELECT pg_reload_conf()");
  pg_->MustPsql("ALTER DATABASE template1 RESET ALL");
  pg_->MustPsql("DROP ROLE cfg_other");
}

// A full events queue drops the change event with an INFO line; the change
// is still logged, stored and sent.
TEST_F(ShowVarsServer, FullEventsQueueDropsTheEventOnly) {
  testlib::LogCapture log(4);
  auto db = pg_->Open("postgres");
  Harness h(db);
  h.env.events = shared::EventsChan(0);  // never room: nobody receives
  h.Start();
  h.ticks.Send(at(1700000001));
  ASSERT_TRUE(h.settings.Receive().has_value());
  pg_->MustPsql("ALTER SYSTEM SET work_mem = '16MB'");
  pg_->MustPsql("SELECT pg_reload_conf()");
  waitSetting(db, "work_mem", "16MB");
  h.ticks.Send(at(1700000002));
  auto second = h.settings.Receive();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->at("work_mem"), "16MB");
  h.Stop();
  EXPECT_EQ(log.Grep("unable to send event to events channel").size(), 1u);
  EXPECT_EQ(log.Grep("variable work_mem '4MB' -> '16MB'").size(), 1u);
  pg_->MustPsql("ALTER SYSTEM RESET work_mem");
  pg_->MustPsql("SELECT pg_reload_conf()");
}

// The start-up's answer: no ends the poller, a closed queue reads as no, and
// a shut-down while the answer is awaited ends it too.
TEST_F(ShowVarsServer, DetectVarChangesAnswers) {
  auto db = pg_->Open("postgres");
  {
    core::Chan<bool> detect;
    Harness h(db);
    h.env.detect_var_changes = detect;
    h.Start();
    h.ticks.Send(at(1700000001));
    EXPECT_TRUE(h.first.Wait());
    EXPECT_TRUE(h.first.Answer(detect, /*keep_polling=*/false));
    h.th.join();  // ended by the answer, not by the ticks
  }
  {
    core::Chan<bool> detect;
    detect.Close();
    Harness h(db);
    h.env.detect_var_changes = detect;
    h.Start();
    h.ticks.Send(at(1700000001));
    h.th.join();
  }
  {
    core::Chan<bool> detect;
    Harness h(db);
    h.env.detect_var_changes = detect;
    h.Start();
    h.ticks.Send(at(1700000001));
    EXPECT_TRUE(h.first.Wait());
    h.Stop();  // nobody answered: the closed tick queue ends the wait
    EXPECT_FALSE(h.first.Answer(detect, true));  // and the start-up never blocks on it
  }
  for (bool keep : {true, false}) {
    // A poller restarted after its first run ended (a panic) finds the queue
    // closed: it follows the answer the start-up gave, not a "no".
    core::Chan<bool> detect;
    Harness h(db);
    h.env.detect_var_changes = detect;
    h.Start();
    h.ticks.Send(at(1700000001));
    EXPECT_TRUE(h.first.Wait());
    EXPECT_TRUE(h.first.Answer(detect, keep));
    detect.Close();
    h.Stop();
    Ticks again{0};
    std::thread restarted([&h, again] { GetShowAll(h.env, again); });
    core::WallTime t = at(1700000002);
    EXPECT_EQ(again.SendUntil(t, std::chrono::steady_clock::now() + std::chrono::seconds(30)), core::RecvStatus::kOk);
    if (keep) {
      // Still polling after its first poll of the restart.
      t = at(1700000003);
      EXPECT_EQ(again.SendUntil(t, std::chrono::steady_clock::now() + std::chrono::seconds(30)),
                core::RecvStatus::kOk);
      again.Close();
    }
    restarted.join();  // a "no" ends it after that first poll
  }
}

// A connection that fails as a bug does, by throwing, once SHOW ALL was
// sent on it: the task runner takes that for a panic and starts the task
// again.
class ThrowingConn final : public core::NetConn {
 public:
  explicit ThrowingConn(core::NetConnPtr c) : c_(std::move(c)) {}
  core::Result<size_t> Read(char* p, size_t n) override {
    if (armed_) throw std::runtime_error("reader bug");
    return c_->Read(p, n);
  }
  core::Status Write(const char* p, size_t n) override {
    if (std::string_view(p, n).find(kShowAllQuery) != std::string_view::npos) armed_ = true;
    return c_->Write(p, n);
  }
  core::Status Close() override { return c_->Close(); }
  void SetReadDeadline(std::optional<core::SteadyTime> d) override { c_->SetReadDeadline(d); }
  void SetWriteDeadline(std::optional<core::SteadyTime> d) override { c_->SetWriteDeadline(d); }

 private:
  core::NetConnPtr c_;
  bool armed_ = false;
};

class ThrowingDialer final : public pq::Dialer {
 public:
  core::Result<pq::NetConnPtr> DialContext(const core::Context& ctx, std::string_view network,
                                           std::string_view address) override {
    auto c = pq::DialSocket(ctx, network, address);
    if (!c) return c.error();
    return pq::NetConnPtr(std::make_unique<ThrowingConn>(std::move(*c)));
  }
};

// Guards a poller that panics before its first poll stored anything: the
// runner starts it again, and that run stores the settings. Taken for the
// poller's end, the panic told the start-up and every reader of the store
// that no settings would come (the local slow-log reader's start then ended
// the agent on a fatal line).
TEST_F(ShowVarsServer, PanicBeforeTheFirstPollIsNoEnd) {
  auto db = pg_->Open("postgres");
  auto broken = pg_->Open("postgres");
  Harness h(db);
  h.env.db = &broken;
  auto tcp = pq::RegisteredDialer("tcp");
  pq::RegisterDialer("tcp", std::make_shared<ThrowingDialer>());
  bool panicked = false;
  std::thread first_run([&] {
    try {
      GetShowAll(h.env, h.ticks);
    } catch (const std::runtime_error&) {
      panicked = true;
    }
  });
  h.ticks.Send(at(1700000001));
  first_run.join();
  pq::RegisterDialer("tcp", tcp);
  ASSERT_TRUE(panicked);
  EXPECT_FALSE(h.first.Done());

  // A reader that asks now gets what the restarted run stores.
  core::Result<showall::Vars> got = core::Error("not read");
  std::thread reader([&] { got = h.store.GetVars(core::Context::Background()); });
  h.env.db = &db;
  h.Start();
  h.ticks.Send(at(1700000002));
  reader.join();
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_TRUE(got->contains("work_mem"));
  EXPECT_TRUE(h.first.Wait());
}

TEST_F(ShowVarsServer, DisabledAndFailingPollers) {
  testlib::LogCapture log(4);
  auto db = pg_->Open("postgres");
  {
    Harness h(db, /*window=*/0);
    h.Start();
    EXPECT_FALSE(h.first.Wait());  // start-up's waits end at once
    h.th.join();
    // and so do the settings readers' (the replication poller's start-up).
    auto vars = h.store.GetVars(core::Context::Background());
    ASSERT_FALSE(vars.ok());
    EXPECT_TRUE(vars.error().Is(showall::ErrNotAvailable()));
    EXPECT_EQ(log.Grep("SHOW ALL is disabled").size(), 1u);
  }
  {
    // Nothing listens on port 1: every poll fails.
    pq::RegisterDriver();
    auto dead = sqlgate::Open("postgres", "host=127.0.0.1 port=1 dbname=x user=x sslmode=disable "
                                          "connect_timeout=2");
    ASSERT_TRUE(dead.ok());
    Harness h(*dead);
    h.Start();
    h.ticks.Send(at(1700000001));
    h.ticks.Send(at(1700000002));
    h.Stop();
    EXPECT_FALSE(h.first.Wait());
    EXPECT_FALSE(h.store.Ready());
    EXPECT_FALSE(h.store.GetVars(core::Context::Background()).ok());
    EXPECT_FALSE(h.settings.TryReceive().has_value());
    EXPECT_EQ(h.checkins.Status(kCheckinName), "Error");
    EXPECT_EQ(log.Grep("error execing SHOW ALL").size(), 2u);
  }
}

// The task body: check-in and subscription around the poller.
TEST_F(ShowVarsServer, TaskBodyChecksInAndUnsubscribes) {
  auto db = pg_->Open("postgres");
  Harness h(db);
  core::Chan<core::WallTime> source(1);
  auto ticker = core::polytick::NewManual(source);
  std::thread th([&] { ShowAllTask(h.env, ticker); });
  // A tick reaches the task only once it reads its subscription.
  while (!ticker.IsListening(kCheckinName)) std::this_thread::yield();
  EXPECT_EQ(h.checkins.Status(kCheckinName), "Started");
  source.Send(at(1700000001));
  ASSERT_TRUE(h.settings.Receive().has_value());
  source.Close();
  th.join();
  EXPECT_FALSE(ticker.IsSubscribed(kCheckinName));
  EXPECT_EQ(h.checkins.Status(kCheckinName), "ExitedOK");  // after an OK
}

// log_min_duration_statement read by SHOW ALL reaches the sniffer's queue at
// the next 60-tick mark; nothing goes while it is 0.
TEST_F(ShowVarsServer, LogMinDurationReachesTheServerInfoQueue) {
  auto db = pg_->Open("postgres");
  Harness h(db);
  core::Chan<common::ipc::MetricAgentData> info(512);
  checkin::Table table;
  auto state = table.Start("sendServerInfo");
  auto minute = [&] {
    Ticks t(60);
    for (int i = 0; i < 60; ++i) t.Send(at(1700000000 + i));
    t.Close();
    SendServerInfo(info, t, state, h.logmin);
  };
  minute();
  EXPECT_FALSE(info.TryReceive().has_value());  // 0: nothing sent
  EXPECT_EQ(table.Status("sendServerInfo"), "OK");

  pg_->MustPsql("ALTER SYSTEM SET log_min_duration_statement = '250ms'");
  pg_->MustPsql("SELECT pg_reload_conf()");
  waitSetting(db, "log_min_duration_statement", "250ms");
  h.Start();
  h.ticks.Send(at(1700000001));
  ASSERT_TRUE(h.settings.Receive().has_value());
  h.Stop();
  EXPECT_EQ(h.logmin.Get(), 250u);
  minute();
  auto rec = info.TryReceive();
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->Type, common::ipc::MetricAgentDataType::kSetting);
  EXPECT_EQ(rec->Name, "log_min_duration_statement");
  EXPECT_EQ(rec->Value, "250");
  EXPECT_FALSE(info.TryReceive().has_value());
  pg_->MustPsql("ALTER SYSTEM RESET log_min_duration_statement");
  pg_->MustPsql("SELECT pg_reload_conf()");
}

TEST_F(ShowVarsServer, ExtensionVersionsOfTheServer) {
  testlib::LogCapture log(4);
  auto db = pg_->Open("postgres");
  core::Chan<showall::Vars> settings(10);
  SendExtVersions(db, settings);
  auto vars = settings.TryReceive();
  ASSERT_TRUE(vars.has_value());
  EXPECT_EQ(vars->at("extensions|plpgsql|version"), "1.0");
  EXPECT_TRUE(vars->contains("extensions|pg_stat_statements|version"));
  auto found = log.Grep("found " + std::to_string(vars->size()) + " extensions");
  EXPECT_EQ(found.size(), 1u);
}

// Guards the extension versions read once at start: a read met by the server
// restarting or a statement timing out (here on the view an application
// holds locked past the session's statement timeout) sent nothing, and the
// service had no extension versions for the agent's life. A read that could
// not be run is made again 5 s later (on a clock of the test's own); a
// refused one is not.
TEST_F(ShowVarsServer, ExtensionVersionsReadAgainWhenTheReadCouldNotRun) {
  pg_->MustPsql("DO $$BEGIN IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'noext') THEN "
                "CREATE ROLE noext LOGIN; END IF; END$$");
  struct Case {
    const char* name;
    const char* user;
    bool lock;       // the view held locked past the statement timeout
    bool revoke;     // the view refused to the role
    bool sent;
  };
  const std::vector<Case> kCases = {
      {"statement timed out", "postgres", true, false, true},
      {"refused", "noext", false, true, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testlib::LogCapture log(4);
    if (c.revoke) pg_->MustPsql("REVOKE SELECT ON pg_catalog.pg_available_extensions FROM PUBLIC");
    auto holder_db = pg_->Open("postgres");
    auto holder = holder_db.Begin();
    ASSERT_TRUE(holder.ok());
    if (c.lock) {
      ASSERT_TRUE(holder->Exec("LOCK TABLE pg_catalog.pg_available_extensions IN ACCESS EXCLUSIVE MODE").ok());
    }
    auto db = pg_->Open("postgres", c.user, "options='-c statement_timeout=300'");
    core::Chan<showall::Vars> settings(10);
    core::FakeClock clock;
    auto [stop, cancel] = core::WithCancel(core::Context::Background());
    core::Latch done;
    std::thread th([&, stop = stop] {
      SendExtVersions(db, settings, stop, clock);
      done.Set();
    });
    const bool failed = testlib::WaitUntil(
        [&] { return !log.Grep("sendExtVersions query failed:").empty(); }, std::chrono::seconds(30),
        std::chrono::milliseconds(10));
    (void)holder->Rollback();
    if (c.revoke) pg_->MustPsql("GRANT SELECT ON pg_catalog.pg_available_extensions TO PUBLIC");
    EXPECT_TRUE(failed) << "the first read did not fail";
    // The wait before the next read, once it is under way.
    if (testlib::WaitUntil([&] { return done.IsSet() || clock.PendingTimers() > 0; }, std::chrono::seconds(30),
                           std::chrono::milliseconds(10)) &&
        !done.IsSet()) {
      clock.Advance(std::chrono::seconds(5));
    }
    showall::Vars vars;
    const bool got = settings.ReceiveFor(std::chrono::seconds(c.sent ? 30 : 1), &vars) == core::RecvStatus::kOk;
    EXPECT_EQ(got, c.sent);
    if (got) {
      EXPECT_EQ(vars.at("extensions|plpgsql|version"), "1.0");
    }
    if (!c.sent) {
      EXPECT_TRUE(done.WaitFor(std::chrono::seconds(30))) << "a refused read was made again";
    }
    cancel();
    th.join();
    EXPECT_EQ(log.Grep("sendExtVersions query failed:").size(), 1u);
  }
}

// By hand only (130 s of real time): --gtest_also_run_disabled_tests
// --gtest_filter='*RealClockWindow*'. show-variables 60 on the real
// one-second ticker against a server logging every statement; prints the
// seconds at which the server saw SHOW ALL ("SHOWALL <unix second>"), to be
// checked against an independent MD5 oracle of each window's start; the last
// 5 s run on high alert and poll every second.
TEST(ShowVarsByHand, DISABLED_RealClockWindow) {
  TESTPG_NEED_SERVERS();
  auto pg = testpg::Scratch::Start({"log_statement = 'all'", "log_line_prefix = '%m '",
                                    "log_timezone = 'UTC'"});
  ASSERT_NE(pg, nullptr);
  auto db = pg->Open("postgres");
  Harness h(db, /*window=*/60);
  auto ticker = core::polytick::New(std::chrono::seconds(1), core::Duration{0});
  auto sub = ticker.Subscribe("getShowAll");
  std::thread th([&] { GetShowAll(h.env, sub.C()); });
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(125));
  h.high_alert.Set(true);
  std::this_thread::sleep_for(std::chrono::seconds(5));
  h.high_alert.Set(false);
  sub.Unsubscribe();
  ticker.Stop();
  th.join();
  (void)start;
  std::FILE* f = std::fopen(pg->LogFile().c_str(), "r");
  ASSERT_NE(f, nullptr);
  char line[4096];
  while (std::fgets(line, sizeof line, f)) {
    std::string l(line);
    if (l.find("statement: SHOW ALL") == std::string::npos) continue;
    std::tm tm{};
    if (!strptime(l.c_str(), "%Y-%m-%d %H:%M:%S", &tm)) continue;
    std::printf("SHOWALL %lld\n", static_cast<long long>(timegm(&tm)));
  }
  std::fclose(f);
}

}  // namespace
}  // namespace agents::ri_rizar_oreruru::showvars
