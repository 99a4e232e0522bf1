// The agent binary's option entry: -help-secret, -help and a bad value, run as
// the user runs them.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "agents/dbagent/options.h"
#include "testlib/run/run.h"

namespace agents::dbagent {
namespace {

// Runs the agent with the arguments, in an empty environment apart from PATH
// (no QV_* variable of the test runner may leak in), stdout and stderr merged.
// The shell splits `args` as a user's would; the program's path reaches it as
// $0, whole, since the build folder's path may hold blanks.
testlib::RunResult runAgent(const std::string& args) {
  return testlib::Run({"/bin/sh", "-c", "exec env -i PATH=/usr/bin:/bin \"$0\" " + args,
                       RR_TOOL_DIR "/ri-rizar-oreruru"},
                      /*with_stderr=*/true);
}

// A bad float value, from each source the operator uses. Fault guarded: NaN
// and infinity were taken by every float option (robust-rate=nan left the
// panic-tolerant runner never giving up), a refused file member ended the
// start-up with a bare "parse error", and a refused environment value was
// dropped without a word. The command line and a file end the start-up with
// status 1, naming the option (and the file); the environment's value is
// still ignored, with a warning naming the variable, and the start-up goes on
// to its next check (no api-token: status 3).
TEST(AgentBinary, NonFiniteAndNegativeRatesFromEachSource) {
  char tmpl[] = "/tmp/main-options-test-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  auto file = [&](const std::string& name, const std::string& body) {
    std::ofstream(dir + "/" + name) << body;
    return dir + "/" + name;
  };
  struct Case {
    std::string env;  // NAME=value entries before the program
    std::string args;
    int status;
    std::string want;
  } cases[] = {
      {"", "-host-id=1 -robust-rate=nan", 1, "invalid value \"nan\" for flag -robust-rate"},
      {"", "-host-id=1 -robust-rate=-inf", 1, "invalid value \"-inf\" for flag -robust-rate"},
      {"", "-host-id=1 -robust-rate=-2", 1, "invalid value \"-2\" for flag -robust-rate"},
      {"", "-host-id=1 -max-avg-digest-rate=inf", 1,
       "invalid value \"inf\" for flag -max-avg-digest-rate"},
      {"", "-host-id=1 -sample-interval=NaN", 1, "invalid value \"NaN\" for flag -sample-interval"},
      {"", "-host-id=1 -config-file=" + file("rate.conf", R"({"robust-rate": "nan"})"), 1,
       dir + "/rate.conf: invalid value \"nan\" for option robust-rate: value out of range"},
      {"", "-host-id=1 -config-file=" + file("time.conf", R"({"sample-min-family-time": "inf"})"),
       1, dir + "/time.conf: invalid value \"inf\" for option sample-min-family-time"},
      {"QV_ROBUST_RATE=nan", "-host-id=1", 3,
       "ignoring environment variable QV_ROBUST_RATE: invalid value \"nan\" for option "
       "robust-rate: value out of range"},
      {"QV_ROBUST_RATE=2.5 QV_SAMPLE_INTERVAL=60", "-host-id=1", 3, "api-token flag required."},
  };
  for (const auto& c : cases) {
    auto r = testlib::Run({"/bin/sh", "-c",
                           "exec env -i PATH=/usr/bin:/bin " + c.env + " \"$0\" " + c.args,
                           RR_TOOL_DIR "/ri-rizar-oreruru"},
                          /*with_stderr=*/true);
    EXPECT_EQ(r.status, c.status) << c.env << " " << c.args << ": " << r.out;
    EXPECT_NE(r.out.find(c.want), std::string::npos) << c.env << " " << c.args << ": " << r.out;
    if (c.status == 3 && c.want == "api-token flag required.") {
      EXPECT_EQ(r.out.find("ignoring"), std::string::npos) << r.out;
    }
  }
  std::filesystem::remove_all(dir);
}

TEST(AgentBinary, HelpSecretListsHiddenOptionsWithoutHostId) {
  auto r = runAgent("-help-secret");
  EXPECT_EQ(r.status, 0) << r.out;
  for (const auto& h : HiddenOptions()) EXPECT_NE(r.out.find("-" + h), std::string::npos) << h;
}

TEST(AgentBinary, HelpListsNoHiddenOption) {
  auto r = runAgent("-help");
  EXPECT_NE(r.out.find("-max-sample-slots"), std::string::npos) << r.out;
  for (const auto& h : HiddenOptions()) {
    for (const char* end : {" ", "\n", "="}) {
      EXPECT_EQ(r.out.find("-" + h + end), std::string::npos) << h;
    }
  }
}

TEST(AgentBinary, BadTagDelimitersIsFatal) {
  auto r = runAgent("-host-id=1 -tag-delimiters abc");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("[FATAL]"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("too many delimiters provided"), std::string::npos) << r.out;
}

TEST(AgentBinary, MissingHostIdIsFatal) {
  auto r = runAgent("");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("host-id flag required."), std::string::npos) << r.out;
}

}  // namespace
}  // namespace agents::dbagent
