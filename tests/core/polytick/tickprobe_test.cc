// The one-second ticker end to end, through the tickprobe tool: one line per
// whole second, in consecutive seconds, shortly after the second begins.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string toolDir() {
  const char* env = std::getenv("RR_BIN_DIR");
  return env ? env : RR_TOOL_DIR;
}

TEST(Tickprobe, TicksAtConsecutiveWholeSeconds) {
  const std::string bin = toolDir();
  std::string cmd = bin + "/tickprobe --seconds 3";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::vector<long long> ns;
  char line[64];
  while (std::fgets(line, sizeof line, p)) ns.push_back(std::atoll(line));
  ASSERT_EQ(pclose(p), 0);
  ASSERT_EQ(ns.size(), 3u);
  constexpr long long kSecond = 1'000'000'000;
  for (size_t i = 0; i < ns.size(); ++i) {
    long long after = ns[i] % kSecond;
    // The tool is expected within 20 ms; the bound here leaves room for a
    // loaded CI machine.
    EXPECT_LT(after, 250'000'000) << "tick " << i << " came " << after << " ns after the second";
    if (i > 0) {
      EXPECT_EQ(ns[i] / kSecond, ns[i - 1] / kSecond + 1) << "tick " << i;
    }
  }
}

TEST(Tickprobe, RefusesBadArguments) {
  const std::string bin = toolDir();
  for (const char* args : {"", "--seconds", "--seconds 0", "--seconds x", "--minutes 3"}) {
    std::string cmd = bin + "/tickprobe " + args + " 2>/dev/null";
    int st = std::system(cmd.c_str());
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 2) << args;
  }
}

}  // namespace
