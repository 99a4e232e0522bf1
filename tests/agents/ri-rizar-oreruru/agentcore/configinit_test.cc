// The agent's option step as a user meets it: the built program run with
// option values, its exit status and its fatal line. Nothing leaves loopback:
// the service address is a closed local port and the configuration fetch is
// off.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "agents/ri-rizar-oreruru/testpg/scratch.h"

namespace {

std::string agent() { return std::string(RR_TOOL_DIR) + "/ri-rizar-oreruru"; }

// Each call makes a fresh directory for the lock, run and credentials paths, so no state passes
// from one run to the next. It is deleted before the return, so a test can judge only the exit
// status and the captured output.
testpg::RunResult runAgent(const std::vector<std::string>& extra) {
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char tmpl[] = "/tmp/rr-configinit.XXXXXX";
  std::string dir = mkdtemp(tmpl);
  // With env -i the agent sees PATH and nothing else, so settings in the caller's environment
  // cannot change the result.
  std::vector<std::string> argv = {"env",          "-i",
                                   "PATH=/usr/bin:/bin", agent(),
                                   "-host-id",     "1",
                                   "-api-token",   "x",
                                   "-fetch-config=false",
                                   "-api-uri",     "http://127.0.0.1:1/api",
                                   "-log-type",    "stderr",
                                   "-lock-dir",    dir + "/lock",
                                   "-run-dir",     dir + "/run",
                                   "-config-file", "",
                                   "-aggr-uri",    "127.0.0.1:9",
                                   // No credentials anywhere: an accepted start ends at
                                   // the connect step with status 2.
                                   "-credentials-file", dir + "/none.json"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto rr = testpg::Run(argv, /*with_stderr=*/true);
  testpg::Run({"rm", "-rf", dir});
  return rr;
}

// GTEST_SKIP only leaves the function it is in: callers return on false.
bool haveAgent() { return access(agent().c_str(), X_OK) == 0; }
// A macro and not a function, so that the return inside GTEST_SKIP leaves the test body itself.
#define NEED_AGENT() \
  if (!haveAgent()) GTEST_SKIP() << "build ri-rizar-oreruru first"

// The status tells the outcomes apart: 2 means the value was accepted and the start went on to the
// connect step, 1 means it was refused. Empty items are accepted, as in ",info:5m,", but blanks
// are not trimmed: "info:1m, warn:30m" fails on the level " warn". That value is listed twice, to
// check both the fatal tag and the message.
TEST(ConfigInit, VacuumEventsTable) {
  NEED_AGENT();
  struct Case {
    std::string value;
    int status;
    std::string line;  // expected in the output
  } cases[] = {
      {"info:1m,warn:30m", 2, "cannot connect to db"},
      {",info:5m,", 2, "cannot connect to db"},
      {"info:1m, warn:30m", 1, R"([FATAL] )"},
      {"info:1m:2s", 1, R"(Bad pg-vacuum-events level:dur "info:1m:2s" in "info:1m:2s")"},
      {"crit:soon", 1,
       R"(Bad pg-vacuum-events duration "soon" in "crit:soon": time: invalid duration "soon")"},
      {"info:1m, warn:30m", 1, R"(Bad pg-vacuum-events level " warn" in "info:1m, warn:30m")"},
  };
  for (const auto& c : cases) {
    auto rr = runAgent({"-pg-vacuum-events", c.value});
    EXPECT_EQ(rr.status, c.status) << c.value << "\n" << rr.out;
    EXPECT_NE(rr.out.find(c.line), std::string::npos) << c.value << "\n" << rr.out;
  }
}

// Both off-host ingestion modes at once: refused before anything connects.
TEST(ConfigInit, OneIngestionModeOnly) {
  NEED_AGENT();
  auto rr = runAgent({"-enable-stat-stmts", "-slow-log-source=local"});
  EXPECT_EQ(rr.status, 1);
  EXPECT_NE(rr.out.find("Off-host mode: both pg_stat_statements and slow-log flags are enabled. Only one "
                        "ingestion method is allowed."),
            std::string::npos)
      << rr.out;
}

// The checks do not abort the test, so the second option is still tried when the first one fails.
TEST(ConfigInit, RefusedValuesEndTheStart) {
  NEED_AGENT();
  auto rr = runAgent({"-optimization", "fast"});
  EXPECT_EQ(rr.status, 1);
  EXPECT_NE(rr.out.find("bad optimization type"), std::string::npos) << rr.out;
  rr = runAgent({"-enable-plist-lock-detector", "auto"});
  EXPECT_EQ(rr.status, 1);
  EXPECT_NE(rr.out.find("value not allowed"), std::string::npos) << rr.out;
}

TEST(ConfigInit, HiddenOptionsOnlyInTheSecretListing) {
  NEED_AGENT();
  auto pub = testpg::Run({agent(), "-help-json"});
  // This has to stop the test: a failed run with empty output would satisfy every absence check
  // below.
  ASSERT_EQ(pub.status, 0);
  auto all = testpg::Run({agent(), "-help-secret"}, true);
  for (const char* name : {"pg-role", "pg-vacuum-events", "pgbouncer-force-metrics", "disable-pileup-detector"}) {
    // The quotes make the search match a whole JSON name, while the secret listing is searched for
    // the "-name=" form.
    EXPECT_EQ(pub.out.find(std::string("\"") + name + "\""), std::string::npos) << name;
    EXPECT_NE(all.out.find(std::string("-") + name + "="), std::string::npos) << name;
  }
  // Durations are expected with their zero units, so five minutes reads "5m0s". The last three
  // entries name no option and only show that some default is printed that way.
  for (const char* def : {R"("name":"stat-stmts-sleep-time","description":"The time to sleep if the statements queries take too long","default":"5m0s")",
                          R"("name":"get-table-interval","description":"Interval for retrieving table size data. Up to second-level precision","default":"10s")",
                          R"("default":"1s")", R"("default":"0s")", R"("default":"30m0s")"}) {
    EXPECT_NE(pub.out.find(def), std::string::npos) << def;
  }
}

}  // namespace
