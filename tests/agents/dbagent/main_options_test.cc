// The agent binary's option entry: -help-secret, -help and a bad value, run as
// the user runs them.
#include <sys/wait.h>

#include <cstdio>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "agents/dbagent/options.h"

namespace agents::dbagent {
namespace {

struct Run {
  std::string out;
  int status;
};

// Runs the agent with the arguments, in an empty environment apart from PATH
// (no QV_* variable of the test runner may leak in), stdout and stderr merged.
Run runAgent(const std::string& args) {
  std::string cmd = "env -i PATH=/usr/bin:/bin " RR_TOOL_DIR "/ri-rizar-oreruru " + args + " 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  Run r{"", -1};
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p.get())) > 0) r.out.append(buf, n);
  int st = pclose(p.release());
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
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
