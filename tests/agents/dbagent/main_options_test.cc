// The agent binary's option entry: -help-secret, -help and a bad value, run as
// the user runs them.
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
