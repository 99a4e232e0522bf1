// GoRobust: a task restarted after its panics, and the give-up that ends the
// process with the unexpected-panic status.
#include <gtest/gtest.h>

#include <atomic>

#include "agents/common/fatal.h"
#include "agents/metricagent/framework.h"
#include "core/latch.h"
#include "core/panic.h"

namespace agents::metricagent {
namespace {

using namespace std::chrono_literals;

TEST(GoRobust, RestartsAfterPanicsUntilTheFunctionReturns) {
  // Shared ownership keeps both objects alive for the task if the wait below times out and the
  // test returns first.
  auto runs = std::make_shared<std::atomic<int>>(0);
  auto done = std::make_shared<core::Latch>();
  GoRobustWith(
      [runs, done] {
        // Runs 1 and 2 panic; run 3 sets the latch and returns.
        if (++*runs < 3) core::Panic("poller broke");
        done->Set();
      },
      gritwise::RunOptions{.RateLimit = 100, .Timeout = 10s});
  ASSERT_TRUE(done->WaitFor(30s));
  EXPECT_EQ(runs->load(), 3);
}

TEST(GoRobustDeathTest, GivesUpAndEndsWith125) {
  // Threadsafe style re-executes the binary for the child rather than just forking a process that
  // may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Nobody sets the latch, so the child stays up until the give-up ends it.
  EXPECT_EXIT(
      {
        common::InstallPanicHandler();
        GoRobustWith([] { core::Panic("always"); },
                     gritwise::RunOptions{.RateLimit = 1, .Timeout = 1s});
        core::Latch forever;
        forever.Wait();
      },
      ::testing::ExitedWithCode(125), "giving up after");
}

}  // namespace
}  // namespace agents::metricagent
