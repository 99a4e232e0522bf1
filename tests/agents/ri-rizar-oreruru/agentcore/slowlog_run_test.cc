// The built agent in local slow-log mode, against a server that logs one
// role's statements: it reads the newest log to its end, exits 0 by itself,
// and the query samples of the last log seconds (explained after the ticker
// stopped) still reach the service.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "agents/ri-rizar-oreruru/testpg/scratch.h"
#include "core/hash.h"
#include "testlib/fakeservice/fake_service.h"

namespace {

using testlib::fakeservice::Answer;
using testlib::fakeservice::FakeService;

std::string agent() { return std::string(RR_TOOL_DIR) + "/ri-rizar-oreruru"; }

class SlowLogAgentRun : public testpg::ScratchSuite {
 protected:
  static void SetUpTestSuite() {
    StartSuiteCluster({"logging_collector = on", "log_directory = 'agentlog'",
                       "log_line_prefix = '%t:%r:%u@%d:[%p]:'", "log_timezone = 'UTC'"});
  }

  // The built agent in local slow-log mode as the suite's superuser, with a
  // folder of its own (removed after), until it ends; `extra` goes last.
  testpg::RunResult runAgent(const FakeService& svc, const std::vector<std::string>& extra = {}) {
    char tmpl[] = "/tmp/rr-slowlog-run.XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    {
      std::ofstream creds(dir + "/creds.json");
      creds << R"({"host":"127.0.0.1","port":")" << pg_->Port() << R"(","user":"postgres","db":"postgres"})";
    }
    std::vector<std::string> args = {
        "env", "-i", "PATH=/usr/bin:/bin", "AWS_EC2_METADATA_DISABLED=true", agent(),
        "-host-id", "1", "-api-token", "x", "-fetch-config=false", "-api-uri", svc.BaseUrl(),
        "-log-type", "stderr", "-lock-dir", dir + "/lock", "-run-dir", dir + "/run",
        "-config-file", "", "-aggr-uri", "127.0.0.1:9", "-credentials-file", dir + "/creds.json",
        "-enable-cloudwatch=false", "-enable-gcp=false", "-enable-cloud-tags=false",
        "-slow-log-source=local"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto rr = testpg::Run(args, /*with_stderr=*/true);
    testpg::Run({"rm", "-rf", dir});
    return rr;
  }
};

TEST_F(SlowLogAgentRun, ReadsTheLogToItsEndAndUploadsItsSamples) {
  if (access(agent().c_str(), X_OK) != 0) GTEST_SKIP() << "build ri-rizar-oreruru first";
  // Only the test role's statements are logged, the agent's own stay out.
  pg_->MustPsql("CREATE ROLE slow_app LOGIN; ALTER ROLE slow_app SET log_statement = 'all';"
                "ALTER ROLE slow_app SET log_duration = on");
  {
    auto app = pg_->Open("postgres", "slow_app");
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(app.Exec("SELECT " + std::to_string(i) + " AS slow_probe").ok());
    (void)app.Close();
  }
  // The collector writes asynchronously: wait for the last duration line.
  const std::string logdir = pg_->Dir() + "/pg/agentlog";
  bool written = false;
  for (int i = 0; i < 200 && !written; ++i) {
    auto out = testpg::Run({"sh", "-c", "cat " + logdir + "/*.log | grep -c 'slow_app@postgres:.*duration:'"});
    written = std::atoi(out.out.c_str()) >= 30;
    if (!written) usleep(50'000);
  }
  ASSERT_TRUE(written) << "the server did not log the statements";

  testlib::fakeservice::Options o;
  o.tls = false;
  auto svc = FakeService::Start(o);
  ASSERT_TRUE(svc.ok());
  (*svc)->Route("GET", "/api/v2/hosts", Answer::Json(200, R"({"data":[]})"));
  (*svc)->SetDefault(Answer::Json(200, "{}"));

  auto rr = runAgent(**svc);
  EXPECT_EQ(rr.status, 0) << rr.out;
  EXPECT_NE(rr.out.find("Slow-log consumed, exiting"), std::string::npos) << rr.out;

  // The probes are one statement family: one sample of it, with its plan.
  int probes = 0;
  for (const auto& r : (*svc)->Requests()) {
    if (r.path != "/api/v2/queries/samples") continue;
    for (const auto& s : r.BodyJson()) {
      auto text = core::Base64Decode(s.value("text", std::string()));
      if (!text.ok() || text->find("AS slow_probe") == std::string::npos) continue;
      ++probes;
      EXPECT_EQ(s.value("user", std::string()), "slow_app");
      EXPECT_FALSE(s["plan"].is_null()) << s.dump();
    }
  }
  EXPECT_GE(probes, 1) << rr.out;
}

// With SHOW ALL switched off (show-variables 0) the log folder can never be
// known: the agent is refused at start, before it connects and starts any
// poller, with the launch's own fatal line and status. It started every
// poller, was shown running, and then ended on that line.
TEST_F(SlowLogAgentRun, WithoutShowAllIsRefusedBeforeAnyPollerStarts) {
  if (access(agent().c_str(), X_OK) != 0) GTEST_SKIP() << "build ri-rizar-oreruru first";
  testlib::fakeservice::Options o;
  o.tls = false;
  auto svc = FakeService::Start(o);
  ASSERT_TRUE(svc.ok());
  (*svc)->SetDefault(Answer::Json(200, "{}"));
  auto rr = runAgent(**svc, {"-show-variables", "0"});
  EXPECT_EQ(rr.status, 1) << rr.out;
  EXPECT_NE(rr.out.find("[FATAL] pid["), std::string::npos) << rr.out;
  EXPECT_NE(rr.out.find("log_directory variable not found in the db:  not available"), std::string::npos) << rr.out;
  EXPECT_EQ(rr.out.find("connected to PostgreSQL"), std::string::npos) << rr.out;
  EXPECT_EQ(rr.out.find("SHOW ALL is disabled"), std::string::npos) << rr.out;
}

}  // namespace
