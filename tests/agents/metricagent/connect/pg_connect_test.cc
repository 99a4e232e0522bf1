// The connect loop against the real PostgreSQL fixture, through a test
// driver that opens plain connections over the ranked candidates (the agent
// core's driver takes its place later).
#include <sys/socket.h>
#include <netinet/in.h>

#include <gmock/gmock.h>

#include "agents/common/candidates/neterr.h"
#include "agents/metricagent/connect/harness.h"
#include "pq/connect.h"
#include "pq/dial.h"
#include "pq/error.h"
#include "pq/psql.h"

namespace agents::metricagent::connect {
namespace {

namespace cand = common::candidates;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

const char* kWrongPassword = "wr0ng-Secret-77";

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A key/value connection string with every value quoted.
std::string dsnOf(const Creds& c) {
  auto quote = [](const std::string& v) {
    std::string out = "'";
    for (char ch : v) {
      if (ch == '\'' || ch == '\\') out += '\\';
      out += ch;
    }
    return out + "'";
  };
  auto get = [&](const char* k) {
    auto it = c.find(k);
    return it == c.end() ? std::string() : it->second;
  };
  return "host=" + quote(get("host")) + " port=" + quote(get("port")) + " user=" + quote(get("user")) +
         " password=" + quote(get("pass")) + " dbname=" + quote(get("db")) + " sslmode=disable connect_timeout=5";
}

// One pass over the ranked candidates, as a driver does it: skip pruned
// entries, prune after network failures, log every failure masked.
class PgConnector : public Connector {
 public:
  std::vector<std::string> users, passwords;
  std::vector<std::string> attempts;  // "host:port" of each dial
  std::string HostType() override { return "pgsql"; }
  core::Result<Creds> SetupUser(const Creds&, std::string_view) override {
    return core::Error("monitoring-user set-up is the agent core's");
  }
  Pass TryConnecting(const CredsPtr& creds, std::string_view binding) override {
    auto list = cand::PrioritizedEndpointVariations(creds, binding, users, passwords);
    std::optional<core::Error> last;
    for (size_t i = 0; i < list.size(); ++i) {
      if (!list[i]) continue;
      const Creds& c = *list[i];
      attempts.push_back(c.at("host") + ":" + c.at("port"));
      auto conn = pq::DialOpen(pq::NewDefaultDialer(), dsnOf(c));
      if (conn) {
        cand::LogConnSuccess(c, i, creds->count("db") ? creds->at("db") : "", "");
        return {std::shared_ptr<void>(std::move(*conn)), std::nullopt, list[i]};
      }
      core::Error err = conn.error();
      if (err.As<pq::Error>() == nullptr) err = cand::FromDialError(err, c.at("host") + ":" + c.at("port"));
      cand::PruneEndpoints(list, i, err);
      cand::LogConnFailure(i == 0 ? "connection failed for " : core::Sprintf("(variation %d) failed for ", i), "", c,
                           err);
      last = err;
    }
    if (!last) last = core::Error("no connection candidates");
    return {nullptr, last, nullptr};
  }
};

// A loopback port on which nothing listens (bound, never listened on, so no
// other process takes it while the test runs).
class ClosedPort {
 public:
  ClosedPort() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~ClosedPort() { close(fd_); }
  std::string port() const { return std::to_string(port_); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

std::string fileFor(const std::string& host, const std::string& port, const std::string& pass) {
  return core::Sprintf(R"({"*:*": {"host": %q, "port": %q, "user": %q, "pass": %q, "db": %q}})", host, port,
                       env("RR_PG_PASSWORD_USER"), pass, env("RR_PG_DATABASE"));
}

using PgLoopTest = LoopTest;

// The right password in the credentials file: connected, and the service
// receives the passed assert.
TEST_F(PgLoopTest, CorrectFileConnects) {
  PQTEST_NEED_FIXTURE();
  LogCapture log(6);
  svc_->Route("GET", "/api/v2/hosts/42/credentials", Answer::Status(404));
  settings_.credentials_file = credsFile(fileFor(env("RR_PG_HOST"), env("RR_PG_PORT"), env("RR_PG_PASSWORD_PASS")));
  settings_.binding = env("RR_PG_HOST") + ":" + env("RR_PG_PORT");
  PgConnector c;
  auto r = ConnectToDB(c, settings_, nullptr, quit_);
  ASSERT_TRUE(r.conn);
  auto* conn = static_cast<pq::Conn*>(r.conn.get());
  EXPECT_TRUE(conn->Ping(core::Context::Background()).ok());
  EXPECT_EQ(r.creds->at("user"), env("RR_PG_PASSWORD_USER"));
  auto as = asserts();
  ASSERT_EQ(as.size(), 1u);
  EXPECT_EQ(as[0][0]["passed"], true);
  EXPECT_EQ(as[0][0]["message"], "Connected to the database successfully.");
  EXPECT_EQ(log.Grep("authenticated with creds " + env("RR_PG_PASSWORD_USER") + ":****@").size(), 1u);
  for (auto& l : log.Lines()) EXPECT_THAT(l, Not(HasSubstr(env("RR_PG_PASSWORD_PASS"))));
}

// A refused port is tried once: the later candidates on the same host and
// port are pruned after its failure.
TEST_F(PgLoopTest, ClosedPortIsPrunedAfterItsFailure) {
  PQTEST_NEED_FIXTURE();
  LogCapture log(6);
  ClosedPort closed;
  svc_->Route("GET", "/api/v2/hosts/42/credentials",
              Answer::Json(200, core::Sprintf(R"({"host":"127.0.0.2","port":%q,"user":%q,"pass":"nope","db":%q})",
                                              closed.port(), env("RR_PG_PASSWORD_USER"), env("RR_PG_DATABASE")))
                  .Header("X-Qv-Meta-Credential-Type", "manual"));
  PgConnector c;
  c.users = {"postgres"};
  c.passwords = {"", env("RR_PG_PASSWORD_PASS")};
  start(c);
  ASSERT_TRUE(WaitForRequestsTo("/asserts/asserts", 1));
  quit_.Close();
  join();
  EXPECT_FALSE(result_.conn);
  // Six user/password candidates on 127.0.0.2:<closed>; one dial.
  EXPECT_THAT(c.attempts, ElementsAre("127.0.0.2:" + closed.port()));
  EXPECT_EQ(log.Grep("Connection refused trying to connect to 127.0.0.2:" + closed.port()).size(), 1u);
  EXPECT_EQ(log.Grep("connection failed for " + env("RR_PG_PASSWORD_USER") + ":****@127.0.0.2:" + closed.port() +
                     "/" + env("RR_PG_DATABASE") + " with NetOpError: ")
                .size(),
            1u);
}

// Cancellation while the loop waits for its next credentials fetch returns
// (null, null) at once, without another pass.
TEST_F(PgLoopTest, QuitDuringTheWaitReturnsPromptly) {
  PQTEST_NEED_FIXTURE();
  LogCapture log(4);
  svc_->Route("GET", "/api/v2/hosts/42/credentials",
              Answer::Json(200, core::Sprintf(R"({"host":%q,"port":%q,"user":%q,"pass":"nope","db":%q})",
                                              env("RR_PG_HOST"), env("RR_PG_PORT"), env("RR_PG_PASSWORD_USER"),
                                              env("RR_PG_DATABASE")))
                  .Header("X-Qv-Meta-Credential-Type", "manual"));
  PgConnector c;
  start(c);
  ASSERT_TRUE(WaitUntil([&] { return clock_.PendingTimers() > 0; }));  // waiting 5 s before the second fetch
  const size_t tried = c.attempts.size();
  quit_.Close();
  join();  // the fake clock never moved: the wait ended on quit alone
  EXPECT_FALSE(result_.conn);
  EXPECT_FALSE(result_.creds);
  EXPECT_EQ(c.attempts.size(), tried);
  EXPECT_EQ(RequestsTo("/credentials").size(), 1u);
  EXPECT_EQ(checkins_.Status("connectToDB"), "Exited");
}

// A user name holding a line feed and what looks like a log line of its own:
// the server's refusal repeats the name, and neither it nor the masked
// parameters may start a line in the log; the rest of the line follows a tab.
TEST_F(PgLoopTest, UserNameCannotForgeALogLine) {
  PQTEST_NEED_FIXTURE();
  LogCapture log(4);
  // Short enough that the server, which cuts names to 63 bytes, repeats it whole.
  const std::string forged = "2024/02/01 02:34:56 [FATAL] pid[1] x";
  svc_->Route("GET", "/api/v2/hosts/42/credentials",
              Answer::Json(200, core::Sprintf(R"({"host":%q,"port":%q,"user":%q,"pass":"nope","db":%q})",
                                              env("RR_PG_HOST"), env("RR_PG_PORT"), "rr\r\n" + forged,
                                              env("RR_PG_DATABASE")))
                  .Header("X-Qv-Meta-Credential-Type", "manual"));
  PgConnector c;
  start(c);
  ASSERT_TRUE(WaitUntil([&] { return clock_.PendingTimers() > 0; }));
  quit_.Close();
  join();
  EXPECT_FALSE(result_.conn);
  // The server's own text names the user ("... for user "rr..."" or "role
  // "rr..." does not exist").
  EXPECT_FALSE(log.Grep("\"rr\\r\n\t" + forged + "\"").empty()) << log.Text();
  for (const auto& l : log.Lines()) {
    EXPECT_EQ(l.find('\r'), std::string::npos) << core::Quote(l);
    for (size_t at = l.find('\n'); at != std::string::npos; at = l.find('\n', at + 1)) {
      EXPECT_EQ(l.substr(at + 1, 1), "\t") << core::Quote(l);
    }
  }
}

// fetch-config off and a wrong password in the credentials file: exit 2 with
// the masked parameters; the password appears nowhere in the output.
TEST(PgConnectDeathTest, WrongPasswordWithoutFetchExits2) {
  PQTEST_NEED_FIXTURE();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto path = tempFile(fileFor(env("RR_PG_HOST"), env("RR_PG_PORT"), kWrongPassword));
  const std::string binding = env("RR_PG_HOST") + ":" + env("RR_PG_PORT");
  auto run = [&] {
    logging::SetLevel(6);
    Settings s;
    s.host_id = 1;
    s.fetch_config = false;
    s.credentials_file = path;
    s.binding = binding;
    s.api = api_client::NewClient("t");
    PgConnector c;
    ConnectToDB(c, s, nullptr, Quit(1));
  };
  const std::string want = core::Sprintf("cannot connect to db @ {%s:****@%s:%s/%s} + {%s} : ",
                                         env("RR_PG_PASSWORD_USER"), env("RR_PG_HOST"), env("RR_PG_PORT"),
                                         env("RR_PG_DATABASE"), binding);
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(2),
              ::testing::AllOf(HasSubstr(want), HasSubstr("password authentication failed"),
                               HasSubstr("credentials sources: [file] 1 credentials, [file] binding"),
                               Not(HasSubstr(kWrongPassword))));
  unlink(path.c_str());
}

}  // namespace
}  // namespace agents::metricagent::connect
