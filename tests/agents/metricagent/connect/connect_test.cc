// The connect loop's decisions against the fake service with a scripted
// driver: where credentials come from and which win, the retry schedule and
// quit, the monitoring-user set-up, asserts, states and the exit with status 2.
#include <atomic>
#include <cerrno>
#include <deque>
#include <system_error>

#include <gmock/gmock.h>

#include "agents/common/retry.h"
#include "agents/metricagent/connect/harness.h"

namespace agents::metricagent::connect {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

const char* kSecret = "s3cr3t-pw";

// A driver whose passes and set-ups follow a script; it records what it was
// given.
class ScriptConnector : public Connector {
 public:
  std::string HostType() override { return "pgsql"; }
  core::Result<Creds> SetupUser(const Creds& admin, std::string_view) override {
    if (while_setting_up) while_setting_up();
    std::lock_guard lk(mu_);
    setups.push_back(admin);
    if (setup_results.empty()) return core::Error("no set-up scripted");
    auto r = setup_results.front();
    setup_results.pop_front();
    return r;
  }
  Pass TryConnecting(const CredsPtr& creds, std::string_view) override {
    if (while_connecting) while_connecting();
    std::lock_guard lk(mu_);
    tried.push_back(*creds);
    bool ok = !passes.empty() && passes.front();
    if (!passes.empty()) passes.pop_front();
    if (ok) return {std::make_shared<int>(7), std::nullopt, creds};
    return {nullptr, core::Error("connection refused"), nullptr};
  }
  std::function<void()> while_connecting, while_setting_up;  // run as each begins
  std::deque<bool> passes;  // true: the pass connects; missing: fails
  std::deque<core::Result<Creds>> setup_results;
  std::vector<Creds> tried;
  std::vector<Creds> setups;
  std::mutex mu_;
};

Answer credsAnswer(const std::string& json, const std::string& type) {
  Answer a = Answer::Json(200, json);
  a.Header("X-Qv-Meta-Credential-Type", type);
  return a;
}

// The service has nothing (404) and the file matched a binding item: the
// sources line lists the entries in order and the first pass connects at once.
TEST_F(LoopTest, FileBindingMatchWithoutServiceCredentials) {
  LogCapture log(6);
  svc_->Route("GET", "/api/v2/hosts/42/credentials", Answer::Status(404));
  settings_.credentials_file = credsFile(
      R"({"10.0.0.5:5432": {"user": "mon", "pass": "s3cr3t-pw", "db": "app"}, "*:*": {"user": "other"}})");
  settings_.binding = "bad, 10.0.0.5:5432";
  ScriptConnector c;
  c.passes = {true};
  auto r = ConnectToDB(c, settings_, nullptr, quit_);
  ASSERT_TRUE(r.conn);
  EXPECT_EQ(*std::static_pointer_cast<int>(r.conn), 7);
  ASSERT_EQ(c.tried.size(), 1u);
  EXPECT_EQ(c.tried[0].at("user"), "mon");
  EXPECT_EQ(c.tried[0].at("source"), "file");
  EXPECT_EQ(clock_.PendingTimers(), 0u) << "no wait before the first fetch";
  EXPECT_EQ(log.Grep("credentials sources: [file] 2 credentials, invalid binding \"bad\", "
                     "[file] binding 10.0.0.5:5432 matches (db,pass,user), [api] no creds")
                .size(),
            1u);
  auto reqs = RequestsTo("/credentials");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].query, "type=pgsql");
  // One passed assert, the check-in OK then exited, the feature Ok.
  auto as = asserts();
  ASSERT_EQ(as.size(), 1u);
  EXPECT_EQ(as[0][0]["condition"], "agent.db.connection");
  EXPECT_EQ(as[0][0]["passed"], true);
  EXPECT_EQ(as[0][0]["severity"], "warn");
  EXPECT_EQ(as[0][0]["message"], "Connected to the database successfully.");
  EXPECT_EQ(as[0][0]["host"], 42);
  EXPECT_FALSE(as[0][0].contains("objects"));
  EXPECT_EQ(checkins_.Status("connectToDB"), "ExitedOK");
  EXPECT_EQ(feature().State, "Ok") << feature().State;
  // The first call sends one check-in at once.
  EXPECT_TRUE(WaitForRequestsTo("/checkin", 1)) << "no immediate check-in";
  for (auto& l : log.Lines()) EXPECT_THAT(l, Not(HasSubstr(kSecret)));
}

// 404 without a credentials file: one warning, then the fallback at once.
TEST_F(LoopTest, NotFoundWithoutFileUsesFallback) {
  LogCapture log(4);
  svc_->Route("GET", "/api/v2/hosts/42/credentials", Answer::Status(404));
  ScriptConnector c;
  c.passes = {true};
  auto fallback = std::make_shared<Creds>(Creds{{"host", "fb"}, {"port", "1"}});
  auto r = ConnectToDB(c, settings_, fallback, quit_);
  ASSERT_TRUE(r.conn);
  ASSERT_EQ(c.tried.size(), 1u);
  EXPECT_EQ(c.tried[0].at("host"), "fb");
  auto warns = log.Grep("ConnectToDB: HTTP 404 can't get credentials:");
  EXPECT_EQ(warns.size(), 1u);
}

// A credentials file the host had no descriptor or memory to read is read
// again before the next pass, whose connection then uses it; a file that
// cannot be read for good (no right to it) is read once per call, as before.
struct UnreadFileCase {
  int errnum;
  int reads;         // file reads by the end of the second pass
  const char* user;  // the second pass's user ("" none)
};

class UnreadFileTest : public LoopTest, public ::testing::WithParamInterface<UnreadFileCase> {};

TEST_P(UnreadFileTest, ReadAgainNextPassOnlyForAShortage) {
  const UnreadFileCase& tc = GetParam();
  svc_->Route("GET", "/api/v2/hosts/42/credentials", Answer::Status(404));
  settings_.credentials_file = credsFile(R"({"user": "mon", "pass": "s3cr3t-pw"})");
  std::atomic<int> reads{0};
  settings_.load_creds = [&](const std::string& path) {
    if (++reads == 1) {
      credentials::Loaded failed;
      failed.status = core::ErrnoError("open " + path, tc.errnum);
      return failed;
    }
    return credentials::NewCredsContainer(path);
  };
  ScriptConnector c;
  c.passes = {false, true};
  start(c);
  advanceWhenWaiting(std::chrono::seconds(5));
  join();
  ASSERT_TRUE(result_.conn);
  ASSERT_EQ(c.tried.size(), 2u);
  EXPECT_EQ(c.tried[0].count("user"), 0u) << "the first pass had no file credentials";
  EXPECT_EQ(reads.load(), tc.reads);
  EXPECT_EQ(c.tried[1].count("user") ? c.tried[1].at("user") : "", tc.user);
}

INSTANTIATE_TEST_SUITE_P(Errnos, UnreadFileTest,
                         ::testing::Values(UnreadFileCase{EMFILE, 2, "mon"}, UnreadFileCase{ENFILE, 2, "mon"},
                                           UnreadFileCase{ENOMEM, 2, "mon"}, UnreadFileCase{EAGAIN, 2, "mon"},
                                           UnreadFileCase{EACCES, 1, ""}));

// The service's answer fills what the file lacks; every file key wins; the
// service's database stays in source_db.
TEST_F(LoopTest, FileWinsOverServiceKeyByKey) {
  svc_->Route("GET", "/api/v2/hosts/42/credentials",
              credsAnswer(R"({"host":"10.0.0.7","port":"5432","user":"svc","pass":"p","db":"svcdb"})", "manual"));
  settings_.credentials_file = credsFile(R"({"*:*": {"user": "fileuser"}, "10.0.0.7:5432": {"db": "filedb"}})");
  ScriptConnector c;
  c.passes = {true};
  LogCapture log(4);
  auto r = ConnectToDB(c, settings_, nullptr, quit_);
  ASSERT_TRUE(r.conn);
  ASSERT_EQ(c.tried.size(), 1u);
  auto& t = c.tried[0];
  EXPECT_EQ(t.at("source"), "file");
  EXPECT_EQ(t.at("user"), "fileuser");
  EXPECT_EQ(t.at("db"), "filedb") << "the entry for the service's host and port is laid over";
  EXPECT_EQ(t.at("source_db"), "svcdb");
  EXPECT_EQ(t.at("pass"), "p");
  EXPECT_EQ(log.Grep("credentials sources: [file] 2 credentials, [file] using catch-all (user), "
                     "[api] manual (db,host,pass,port,user), [file] API 10.0.0.7:5432 matches (db)")
                .size(),
            1u);
}

// An unreachable service: fetches wait 0, 5, 10, 30, 61, 61 s within the
// first pass, the same error is warned about once, and quit ends the wait.
TEST_F(LoopTest, RetryScheduleAndQuitDuringWait) {
  LogCapture log(4);
  api_client::SetApiUri("http://127.0.0.1:1/api");  // nothing listens there
  ScriptConnector c;
  start(c);
  using std::chrono::seconds;
  size_t expected_waits = 0;
  for (auto d : {seconds(5), seconds(10), seconds(30), seconds(61), seconds(61)}) {
    ASSERT_TRUE(WaitUntil([&] { return clock_.PendingTimers() > 0; }));
    ++expected_waits;
    clock_.Advance(d - std::chrono::nanoseconds(1));
    EXPECT_EQ(clock_.PendingTimers(), 1u) << "waited less than " << d.count() << " s";
    clock_.Advance(std::chrono::nanoseconds(1));
  }
  ASSERT_TRUE(WaitUntil([&] { return clock_.PendingTimers() > 0; }));
  quit_.Close();
  join();
  EXPECT_FALSE(result_.conn);
  EXPECT_FALSE(result_.creds);
  EXPECT_TRUE(c.tried.empty()) << "no pass ran: the service never answered";
  EXPECT_EQ(log.Grep("ConnectToDB: ").size(), 1u) << "an unchanged error is not repeated within 10 min";
  EXPECT_EQ(checkins_.Status("connectToDB"), "ExitedOK");
  EXPECT_EQ(expected_waits, 5u);
}

// A pass that fails after its fetch: the next fetch waits 5 s; the state
// shows Unfinished and the feature SetupRequired; crit assert with the source.
TEST_F(LoopTest, FailedPassWaitsAndAsserts) {
  svc_->Route("GET", "/api/v2/hosts/42/credentials",
              credsAnswer(R"({"host":"h","port":"1","user":"u","pass":"s3cr3t-pw"})", "manual"));
  ScriptConnector c;
  c.passes = {false, true};
  start(c);
  ASSERT_TRUE(WaitForRequestsTo("/asserts/asserts", 1));
  ASSERT_TRUE(WaitUntil([&] { return clock_.PendingTimers() > 0; }));
  // The second pass has begun: it waits 5 s before its fetch.
  EXPECT_EQ(checkins_.Status("connectToDB"), "Unfinished");
  EXPECT_EQ(feature().State, "SetupRequired");
  EXPECT_EQ(feature().Severity, "error");
  EXPECT_EQ(feature().StateExtra, "Can't connect to DB; check credentials");
  clock_.Advance(std::chrono::seconds(5) - std::chrono::nanoseconds(1));
  EXPECT_EQ(RequestsTo("/credentials").size(), 1u) << "fetched before the 5 s wait ended";
  clock_.Advance(std::chrono::nanoseconds(1));
  join();
  ASSERT_TRUE(result_.conn);
  auto as = asserts();
  ASSERT_EQ(as.size(), 2u);
  EXPECT_EQ(as[0][0]["severity"], "crit");
  EXPECT_EQ(as[0][0]["passed"], false);
  EXPECT_EQ(as[0][0]["message"], "Could not connect to database using provided manual credentials: connection refused");
  EXPECT_EQ(as[1][0]["passed"], true);
  EXPECT_EQ(RequestsTo("/credentials").size(), 2u);
  EXPECT_EQ(feature().State, "Ok");
  EXPECT_EQ(checkins_.Status("connectToDB"), "ExitedOK");
}

// Environment credentials: no monitoring user even with root; no assert in
// the first 300 s of uptime, a crit assert after.
TEST_F(LoopTest, EnvironmentCredentialsAssertOnlyAfterQuietTime) {
  svc_->Route("GET", "/api/v2/hosts/42/credentials",
              credsAnswer(R"({"host":"h","port":"1","user":"admin","pass":"x","root":"true"})", "environment"));
  ScriptConnector c;
  c.passes = {false, false, false, true};
  start(c);
  ASSERT_TRUE(WaitUntil([&] { std::lock_guard lk(c.mu_); return c.tried.size() == 1; }));
  advanceWhenWaiting(std::chrono::seconds(5));
  ASSERT_TRUE(WaitUntil([&] { std::lock_guard lk(c.mu_); return c.tried.size() == 2; }));
  ASSERT_TRUE(WaitUntil([&] { return clock_.PendingTimers() > 0; }));
  EXPECT_TRUE(asserts().empty()) << "quiet during the first 300 s";
  uptime_ = 301;
  clock_.Advance(std::chrono::seconds(10));
  advanceWhenWaiting(std::chrono::seconds(30));
  join();
  EXPECT_TRUE(c.setups.empty());
  auto as = asserts();
  ASSERT_EQ(as.size(), 2u);
  EXPECT_EQ(as[0][0]["message"],
            "Could not connect to database using provided environment credentials: connection refused");
  EXPECT_EQ(feature().State, "Ok");
}

// Root credentials: the driver makes the monitoring user, the loop stores it
// with the service and connects with it. A failed set-up asserts and retries.
TEST_F(LoopTest, MonitoringUserSetUp) {
  LogCapture log(4);
  svc_->Route("GET", "/api/v2/hosts/42/credentials",
              credsAnswer(R"({"host":"h","port":"1","user":"admin","pass":"s3cr3t-pw","root":"true"})", "manual"));
  svc_->Route("PUT", "/api/v2/hosts/42/credentials", Answer::Status(204));
  ScriptConnector c;
  c.setup_results.push_back(core::Error("permission denied to create role"));
  c.setup_results.push_back(Creds{{"user", "mon"}, {"pass", "generated"}, {"host", "h"}, {"port", "1"}});
  c.passes = {true};
  start(c);
  advanceWhenWaiting(std::chrono::seconds(5));
  join();
  ASSERT_EQ(c.setups.size(), 2u);
  EXPECT_EQ(c.setups[0].at("root"), "true");
  ASSERT_EQ(c.tried.size(), 1u);
  EXPECT_EQ(c.tried[0].at("user"), "mon");
  EXPECT_EQ(c.tried[0].count("source"), 0u);
  auto puts = RequestsTo("/hosts/42/credentials");
  std::vector<Recorded> stored;
  for (auto& p : puts) {
    if (p.method == "PUT") stored.push_back(p);
  }
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].query, "type=pgsql");
  EXPECT_EQ(stored[0].BodyJson()["user"], "mon");
  auto as = asserts();
  ASSERT_EQ(as.size(), 2u);
  EXPECT_EQ(as[0][0]["severity"], "warn");
  EXPECT_EQ(as[0][0]["message"],
            "Could not setup monitoring-user using provided root credentials: permission denied to create role");
  EXPECT_EQ(log.Grep("permission denied to create role").size(), 1u);
}

// A store refused by the service: a warning, and the next pass.
TEST_F(LoopTest, StoringTheMonitoringUserFails) {
  LogCapture log(4);
  svc_->Route("GET", "/api/v2/hosts/42/credentials",
              credsAnswer(R"({"host":"h","port":"1","user":"admin","pass":"x","root":"true"})", "manual"));
  svc_->Route("PUT", "/api/v2/hosts/42/credentials", Answer::Status(500));
  ScriptConnector c;
  c.setup_results.push_back(Creds{{"user", "mon"}, {"pass", "generated"}});
  start(c);
  ASSERT_TRUE(WaitUntil([&] { return !log.Grep("error setting monitoring user credentials in the API (http status 500)").empty(); }));
  ASSERT_TRUE(WaitUntil([&] { return clock_.PendingTimers() > 0; }));
  quit_.Close();
  join();
  EXPECT_TRUE(c.tried.empty());
  EXPECT_FALSE(result_.conn);
}

// The user was made but the service did not take it (down for a moment):
// the role now exists with a password known only to this process, so the
// next pass stores the same credentials again rather than make another user
// (which would stop at the existing role on every pass, for good), and then
// connects with them.
TEST_F(LoopTest, AnUnstoredMonitoringUserIsStoredAgain) {
  svc_->Route("GET", "/api/v2/hosts/42/credentials",
              credsAnswer(R"({"host":"h","port":"1","user":"admin","pass":"x","root":"true"})", "manual"));
  std::atomic<int> puts{0};
  svc_->SetHandler([&](const Recorded& r) -> std::optional<Answer> {
    if (r.method != "PUT" || r.path != "/api/v2/hosts/42/credentials") return std::nullopt;
    return Answer::Status(puts.fetch_add(1) == 0 ? 503 : 204);
  });
  ScriptConnector c;
  c.setup_results.push_back(Creds{{"user", "mon"}, {"pass", "generated"}, {"host", "h"}, {"port", "1"}});
  c.setup_results.push_back(core::Error("role \"quorvantide\" already exists"));
  c.passes = {true};
  start(c);
  advanceWhenWaiting(std::chrono::seconds(5));
  join();
  EXPECT_EQ(c.setups.size(), 1u);
  std::vector<Recorded> stored;
  for (auto& p : RequestsTo("/hosts/42/credentials")) {
    if (p.method == "PUT") stored.push_back(p);
  }
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1].BodyJson()["user"], "mon");
  EXPECT_EQ(stored[1].BodyJson()["pass"], "generated");
  ASSERT_EQ(c.tried.size(), 1u);
  EXPECT_EQ(c.tried[0].at("user"), "mon");
  EXPECT_EQ(c.tried[0].at("pass"), "generated");
  EXPECT_TRUE(result_.conn);
}

// With fetch-config off nothing else paces passes after a failed set-up:
// they follow the retry schedule, and quit ends the wait.
TEST_F(LoopTest, NoFetchSetUpFailuresArePaced) {
  settings_.fetch_config = false;
  settings_.credentials_file = credsFile(R"({"user": "admin", "pass": "x", "root": "true"})");
  ScriptConnector c;  // every set-up fails
  start(c);
  advanceWhenWaiting(std::chrono::seconds(5));
  advanceWhenWaiting(std::chrono::seconds(10));
  ASSERT_TRUE(WaitUntil([&] { return clock_.PendingTimers() > 0; }));
  EXPECT_EQ(c.setups.size(), 3u);
  quit_.Close();
  join();
  EXPECT_FALSE(result_.conn);
  EXPECT_TRUE(RequestsTo("/credentials").empty()) << "no fetch with fetch-config off";
}

// Only the first call logs the sources line.
TEST_F(LoopTest, OnlyTheFirstCallLogsSources) {
  LogCapture log(4);
  svc_->Route("GET", "/api/v2/hosts/42/credentials", Answer::Status(404));
  settings_.credentials_file = credsFile(R"({"user": "u"})");
  for (int i = 0; i < 2; ++i) {
    ScriptConnector c;
    c.passes = {true};
    ASSERT_TRUE(ConnectToDB(c, settings_, nullptr, quit_).conn);
  }
  EXPECT_EQ(log.Grep("credentials sources: [file] 1 credentials, [file] using catch-all (user), [api] no creds").size(), 1u);
}

// The early check-in is a courtesy: a host out of threads at that moment must
// not cost the connection just made (the periodic check-in tells the service).
TEST_F(LoopTest, EarlyCheckinThatCannotGetATaskKeepsTheConnection) {
  LogCapture log(3);
  svc_->Route("GET", "/api/v2/hosts/42/credentials", Answer::Status(404));
  settings_.credentials_file = credsFile(R"({"user": "u"})");
  settings_.start_task = [](std::function<void()>) {
    throw std::system_error(EAGAIN, std::generic_category(), "thread");
  };
  ScriptConnector c;
  c.passes = {true};
  auto r = ConnectToDB(c, settings_, nullptr, quit_);
  ASSERT_TRUE(r.conn);
  EXPECT_EQ(checkins_.Status("connectToDB"), "ExitedOK");
  EXPECT_EQ(log.Grep("error starting check-in: start task: Resource temporarily unavailable").size(), 1u)
      << log.Text();
}

// A quit that comes while the loop waits on a peer (the service's answer
// with the credentials, a connection pass, the monitoring-user set-up) ends
// the call once the peer is back: nothing is connected or asserted after it,
// as the agent's stop may have told the service its last word already. A
// monitoring role made meanwhile still has its credentials stored: their
// password is known nowhere else, and the next start's set-up would fail on
// the role that now exists.
TEST_F(LoopTest, QuitWhileAPeerAnswersEndsTheCall) {
  enum class During { kFetch, kPass, kSetUp };
  for (During during : {During::kFetch, During::kPass, During::kSetUp}) {
    SCOPED_TRACE(static_cast<int>(during));
    svc_->Reset();
    Quit quit(1);
    const bool root = during == During::kSetUp;
    Answer creds = credsAnswer(root ? R"({"host":"h","port":"1","user":"admin","pass":"x","root":"true"})"
                                    : R"({"host":"h","port":"1","user":"mon","pass":"x"})",
                               "manual");
    if (during == During::kFetch) {
      svc_->SetHandler([quit, creds](const Recorded& r) mutable -> std::optional<Answer> {
        if (r.method == "GET" && r.path.find("/credentials") != std::string::npos) {
          quit.Close();
          return creds;
        }
        return std::nullopt;
      });
    } else {
      svc_->SetHandler(nullptr);
      svc_->Route("GET", "/api/v2/hosts/42/credentials", creds);
    }
    svc_->Route("PUT", "/api/v2/hosts/42/credentials", Answer::Status(204));
    ScriptConnector c;
    c.passes = {true};
    c.setup_results.push_back(Creds{{"user", "mon"}, {"pass", "generated"}, {"host", "h"}, {"port", "1"}});
    if (during == During::kPass) c.while_connecting = [quit]() mutable { quit.Close(); };
    if (during == During::kSetUp) c.while_setting_up = [quit]() mutable { quit.Close(); };
    auto r = ConnectToDB(c, settings_, nullptr, quit);
    EXPECT_FALSE(r.conn);
    EXPECT_EQ(c.tried.size(), during == During::kPass ? 1u : 0u);
    int stored = 0;
    for (const auto& q : svc_->Requests()) {
      if (q.method == "PUT") {
        ++stored;
        EXPECT_NE(q.body.find("generated"), std::string::npos) << q.target << " " << q.body;
      }
      EXPECT_EQ(q.path.find("/asserts"), std::string::npos) << q.target << " " << q.body;
      EXPECT_EQ(q.path.find("/checkin"), std::string::npos) << q.target;
    }
    EXPECT_EQ(stored, during == During::kSetUp ? 1 : 0);
  }
  svc_->SetHandler(nullptr);
}

TEST(NextRetryDelay, Table) {
  using std::chrono::seconds;
  EXPECT_EQ(common::NextRetryDelay(-5), core::Duration(0));
  EXPECT_EQ(common::NextRetryDelay(-1), core::Duration(0));
  EXPECT_EQ(common::NextRetryDelay(0), seconds(5));
  EXPECT_EQ(common::NextRetryDelay(1), seconds(10));
  EXPECT_EQ(common::NextRetryDelay(2), seconds(30));
  EXPECT_EQ(common::NextRetryDelay(3), seconds(61));
  EXPECT_EQ(common::NextRetryDelay(4), seconds(61));
  EXPECT_EQ(common::NextRetryDelay(1000), seconds(61));
}

// fetch-config off, nothing anywhere: the driver gets an empty map, and the
// failed pass ends the process with status 2 and no password in sight.
TEST(ConnectDeathTest, NoFetchFailedPassExits2) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto run = [](std::string file) {
    logging::SetLevel(6);
    Settings s;
    s.host_id = 1;
    s.fetch_config = false;
    s.credentials_file = std::move(file);
    s.api = api_client::NewClient("t");
    ScriptConnector c;
    ConnectToDB(c, s, nullptr, Quit(1));
  };
  EXPECT_EXIT(run(""), ::testing::ExitedWithCode(2), HasSubstr("cannot connect to db @ {:***@:/} + {} : connection refused"));
  auto path = tempFile(R"({"user": "u", "pass": "s3cr3t-pw", "host": "h", "port": "5", "db": "d"})");
  EXPECT_EXIT(run(path), ::testing::ExitedWithCode(2),
              ::testing::AllOf(HasSubstr("cannot connect to db @ {u:****@h:5/d} + {} : connection refused"),
                               HasSubstr("base credentials:"), Not(HasSubstr(kSecret))));
  unlink(path.c_str());
}

}  // namespace
}  // namespace agents::metricagent::connect
