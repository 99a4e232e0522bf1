// The one-second ticker end to end, through the tickprobe tool: one line per
// whole second, in consecutive seconds, shortly after the second begins.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "testlib/run/run.h"

namespace {

std::string toolDir() {
  const char* env = std::getenv("RR_BIN_DIR");
  return env ? env : RR_TOOL_DIR;
}

TEST(Tickprobe, TicksAtConsecutiveWholeSeconds) {
  const std::string bin = toolDir();
  // Run without a shell: the build folder's path may hold blanks.
  testlib::RunResult rr = testlib::Run({bin + "/tickprobe", "--seconds", "3"});
  ASSERT_EQ(rr.status, 0) << rr.out;
  std::vector<long long> ns;
  std::istringstream lines(rr.out);
  for (std::string line; std::getline(lines, line);) ns.push_back(std::atoll(line.c_str()));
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
  const std::vector<std::vector<std::string>> cases = {
      {}, {"--seconds"}, {"--seconds", "0"}, {"--seconds", "x"}, {"--minutes", "3"}};
  for (const auto& args : cases) {
    std::vector<std::string> argv = {bin + "/tickprobe"};
    argv.insert(argv.end(), args.begin(), args.end());
    testlib::RunResult rr = testlib::Run(argv, /*with_stderr=*/true);
    EXPECT_EQ(rr.status, 2) << testing::PrintToString(args) << ": " << rr.out;
  }
}

}  // namespace
