// The agent's start-up as a whole process against the fake service: the
// fatal settings and their exit statuses, the process lock, the
// configuration fetched and reported, and the query prefix.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "agents/checkin/harness.h"
#include "agents/common/child_process.h"
#include "agents/sys/locking/locking.h"

namespace {

using namespace std::chrono_literals;
using agents::testing::Answer;
using agents::testing::ServiceTest;
using testutil::Spawn;
using testutil::TempFile;
using testutil::Wait;

class StartupTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    char tmpl[] = "/tmp/rr_startup_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    ServiceTest::TearDown();
  }
  struct Run {
    testutil::Exit exit;
    std::string err;
    std::string out;
  };
  // The agent with the loopback service, a private lock folder, no
  // configuration files and the log on standard error, plus `args`.
  Run run(std::vector<std::string> args, bool with_host = true) {
    std::vector<std::string> all{"-api-uri", svc_->BaseUrl(), "-lock-dir", dir_ + "/lock",
                                 "-config-file", ""};
    if (with_host) all.insert(all.end(), {"-host-id", "7"});
    bool has_log_type = false;
    for (auto& a : args) has_log_type |= a == "-log-type";
    if (!has_log_type) all.insert(all.end(), {"-log-type", "stderr"});
    all.insert(all.end(), args.begin(), args.end());
    TempFile out, err;
    auto c = Spawn(testutil::toolPath("ri-rizar-oreruru"), all, out.fd(), err.fd());
    Run r;
    r.exit = Wait(c, 30s);
    r.err = err.Read();
    r.out = out.Read();
    return r;
  }
  std::string dir_;
};

TEST_F(StartupTest, FatalSettingsEndWithTheirStatuses) {
  svc_->Route("GET", "/api/v2/hosts/7/agents/ri-rizar-oreruru/config", Answer::Status(500));
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string text;
    bool with_host = true;
  };
  std::vector<Case> cases{
      {{}, 3, "api-token flag required."},
      {{"-api-token", "t", "-proxy-uri", "ftp://proxy.invalid:1"}, 4, "bad proxy:"},
      {{"-api-token", "t"}, 7, "failed to get config from the API:"},
      {{"-api-token", "t", "-fetch-config=false", "-log-type", "syslog"}, 1, "syslog unsupported"},
      {{"-api-token", "t", "-fetch-config=false", "-log-type", "bogus"}, 1,
       "illegal value for --log-type:bogus"},
      {{"-api-token", "t", "-fetch-config=false", "-tags-sync-mode", "both"}, 1,
       "Illegal value for --tags-sync-mode: \"both\""},
      {{"-api-token", "t", "-fetch-config=false", "-binding", "blue@(10.0.0.1:5432)"}, 1,
       "invalid binding namespace blue@(10.0.0.1:5432)"},
      {{"-api-token", "t", "-fetch-config=false", "-strip-columns-regexp", "("}, 1,
       "Invalid strip-columns-regexp regexp \"(\" : "},
      {{"-api-token", "t", "-fetch-config=false", "-query-comment-pattern", "("}, 1,
       "Invalid query-comment-pattern regexp \"(\" : "},
      {{"-api-token", "t", "-fetch-config=false", "-query-whitelist-pattern", "("}, 1,
       "Invalid whitelist pattern"},
      {{"-api-token", "t", "-fetch-config=false"}, 1, "host-id flag required.", false},
      {{"-api-token", "t", "-fetch-config=false"}, 0, "starting (binding ), sending to "},
  };
  for (const Case& c : cases) {
    Run r = run(c.args, c.with_host);
    std::string what = c.args.empty() ? "(no args)" : c.args.back();
    ASSERT_TRUE(r.exit.exited) << what << "\n" << r.err;
    EXPECT_EQ(r.exit.status, c.status) << what << "\n" << r.err;
    EXPECT_NE(r.err.find(c.text), std::string::npos) << what << "\n" << r.err;
  }
}

// A lock held by another process is "another instance"; a lock file that
// cannot be used names its error instead; a supervisor's child takes none.
TEST_F(StartupTest, ProcessLock) {
  ASSERT_TRUE(agents::sys::locking::LockProcess(dir_ + "/lock", "ri-rizar-oreruru_7").ok());
  Run held = run({"-api-token", "t", "-fetch-config=false"});
  ASSERT_TRUE(held.exit.exited) << held.err;
  EXPECT_EQ(held.exit.status, 5);
  EXPECT_EQ(held.err, "another instance appears to be running\n") << "no log line, no watchdog";

  setenv("__QV_SUPERVISOR", "1", 1);
  Run child = run({"-api-token", "t", "-fetch-config=false"});
  unsetenv("__QV_SUPERVISOR");
  EXPECT_EQ(child.exit.status, 0) << child.err;

  std::filesystem::create_directories(dir_ + "/lock/ri-rizar-oreruru_8");
  Run bad = run({"-api-token", "t", "-fetch-config=false", "-host-id", "8"}, /*with_host=*/false);
  EXPECT_EQ(bad.exit.status, 5) << bad.err;
  EXPECT_NE(bad.err.find("cannot take the process lock in " + dir_ + "/lock: "), std::string::npos)
      << bad.err;
  EXPECT_NE(bad.err.find("Is a directory"), std::string::npos) << bad.err;
  EXPECT_EQ(bad.err.find("another instance"), std::string::npos) << bad.err;
}

TEST_F(StartupTest, ConfigurationFetchedFillsUnsetOptionsAndIsReported) {
  svc_->Route("GET", "/api/v2/hosts/7/agents/ri-rizar-oreruru/config",
              Answer::Json(200, R"({"dyn-sample-text":"true","max-sample-length":"0",
                                   "top-table-limit":"99","log-max-backups":"9"})"));
  Run r = run({"-api-token", "tok-secret", "-top-table-limit", "10", "-log-level", "6"});
  ASSERT_EQ(r.exit.status, 0) << r.err;
  auto reports = RequestsTo("/hosts/7/agents/ri-rizar-oreruru/config/current");
  ASSERT_EQ(reports.size(), 1u) << r.err;
  EXPECT_EQ(reports[0].method, "PUT");
  EXPECT_EQ(reports[0].query, "version=1");
  EXPECT_EQ(reports[0].body.find("tok-secret"), std::string::npos) << "the token travelled";
  core::Json elems = reports[0].BodyJson()["Elems"];
  auto elem = [&](const std::string& n) { return elems[n]; };
  EXPECT_EQ(elem("top-table-limit")["value"], "10") << "the command line wins";
  EXPECT_EQ(elem("top-table-limit")["source"], "cmdline");
  EXPECT_EQ(elem("log-max-backups")["value"], "9") << "the service fills what nobody set";
  EXPECT_EQ(elem("log-max-backups")["source"], "api");
  EXPECT_EQ(elem("dyn-sample-text")["value"], "false") << "the service never switches it on";
  EXPECT_EQ(elem("max-sample-length")["value"], "63488") << "sample-length correction";
  EXPECT_EQ(elem("max-important-sample-length")["value"], "63488");
  EXPECT_TRUE(elem("api-token")["value"].is_null()) << elem("api-token").dump();
  EXPECT_EQ(elem("api-token")["sensitive"], true);
  EXPECT_EQ(elem("api-token")["source"], "cmdline");
  EXPECT_GE(elems.size(), 44u + 28u);
  EXPECT_NE(r.err.find("query prefix \"/*qvopts=sampleexplain*/ \""), std::string::npos) << r.err;
  EXPECT_EQ(RequestsTo("/hosts/7/agents/ri-rizar-oreruru/checkin").size(), 1u);
  auto events = RequestsTo("/events");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].BodyJson()["type"], "Agent Startup");
  for (const char* line : {"Disabling 'db' query tag metrics", "Disabling 'user' query tag metrics",
                           "Disabling 'origin' query tags metrics"}) {
    EXPECT_NE(r.err.find(line), std::string::npos) << line;
  }
}

TEST_F(StartupTest, QueryPrefixFollowsTagDelimiters) {
  Run r = run({"-api-token", "t", "-fetch-config=false", "-tag-delimiters", ":", "-log-level", "6"});
  ASSERT_EQ(r.exit.status, 0) << r.err;
  EXPECT_NE(r.err.find("query prefix \"/*qvopts:sampleexplain*/ \""), std::string::npos) << r.err;
}

}  // namespace
