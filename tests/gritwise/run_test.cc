// The runner loop: restarts, counts, the bounded panic log, and the give-up
// that ends the process.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "agents/common/fatal.h"
#include "gritwise/gritwise.h"

namespace gritwise {
namespace {

using namespace std::chrono_literals;

// The lambda from logger() holds this object's address, so a Captured must outlive the Run call it
// is passed to and must not be moved meanwhile.
struct Captured {
  std::vector<std::string> lines;
  std::function<void(const std::string&)> logger() {
    return [this](const std::string& s) { lines.push_back(s); };
  }
};

TEST(Run, ReturnsAtOnceWithZero) {
  int calls = 0;
  EXPECT_EQ(gritwise::Run([&] { ++calls; }), 0);
  EXPECT_EQ(calls, 1);
}

TEST(Run, CountsAbsorbedPanics) {
  struct Case {
    const char* what;
    std::function<void()> thrower;
    const char* logged;
  } cases[] = {
      {"std::exception", [] { throw std::runtime_error("boom"); }, "[gritwise] boom\n"},
      {"PanicError", [] { core::Panic("invalid state"); }, "[gritwise] invalid state\n"},
      {"a text", [] { throw std::string("plain text"); }, "[gritwise] plain text\n"},
      {"an unknown type", [] { throw 42; }, "[gritwise] unknown panic (int)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The clock never advances here, so all three panics share one instant: they stay within the
    // per-second log allowance and cannot trip the give-up rule.
    core::FakeClock clock;
    Captured log;
    int calls = 0;
    int64_t n = gritwise::Run(
        [&] {
          // Calls 1 to 3 throw and call 4 returns normally, which ends the loop: hence three
          // panics but four calls.
          if (++calls <= 3) c.thrower();
        },
        RunOptions{.PrintStack = true, .Logger = log.logger(), .Clock = &clock});
    EXPECT_EQ(n, 3);
    EXPECT_EQ(calls, 4);
    ASSERT_EQ(log.lines.size(), 3u);
    // Only the start of each entry is compared, because PrintStack puts a stack after the message.
    for (const auto& l : log.lines) EXPECT_EQ(l.rfind(c.logged, 0), 0u) << l;
  }
}

// A logger alone is not enough: with PrintStack left at its default, panics are still counted but
// the logger is never called.
TEST(Run, LogsNothingWithoutPrintStack) {
  core::FakeClock clock;
  Captured log;
  int calls = 0;
  EXPECT_EQ(gritwise::Run([&] { if (++calls <= 3) throw std::runtime_error("x"); },
                RunOptions{.Logger = log.logger(), .Clock = &clock}),
            3);
  EXPECT_TRUE(log.lines.empty());
}

// The fault guarded: a function that panicked on every start logged one
// stack per panic, thousands a second, until the give-up.
TEST(Run, PanicLogIsBoundedPerSecond) {
  core::FakeClock clock;
  Captured log;
  int calls = 0;
  const int kPanics = 35;  // 100 ms apart: ten in each second
  int64_t n = gritwise::Run(
      [&] {
        // The final call returns before the clock moves, so it opens no further window.
        if (++calls > kPanics) return;
        clock.Advance(100ms);
        throw std::runtime_error("again");
      },
      RunOptions{.RateLimit = 1000, .PrintStack = true, .Logger = log.logger(), .Clock = &clock});
  EXPECT_EQ(n, kPanics);
  std::vector<std::string> want;
  // The 35 panics fall as 10, 10, 10 and 5. Each window logs its first three; the 7 dropped from a
  // full window are reported when the next one opens, and the last drops 5 - 3 = 2.
  for (int window = 0; window < 4; ++window) {
    if (window > 0) want.push_back("[gritwise] 7 more panics were not logged");
    for (int i = 0; i < kLoggedPanicsPerSecond; ++i) want.push_back("[gritwise] again");
  }
  want.push_back("[gritwise] 2 more panics were not logged");  // reported on return
  ASSERT_EQ(log.lines.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    // Cutting at the first newline removes the stack; the summary entries have none and are
    // compared whole.
    EXPECT_EQ(log.lines[i].substr(0, log.lines[i].find('\n')), want[i]) << i;
  }
}

// The logger throws a different type from the function, so the expected logic_error can only have
// come from the logger. PrintStack must be on for it to be called.
TEST(Run, PanicInTheLoggerIsNotAbsorbed) {
  core::FakeClock clock;
  EXPECT_THROW(gritwise::Run([] { throw std::runtime_error("x"); },
                   RunOptions{.PrintStack = true,
                              .Logger = [](const std::string&) { throw std::logic_error("logger"); },
                              .Clock = &clock}),
               std::logic_error);
}

TEST(RunDeathTest, GivesUpWithStatus125) {
  // The threadsafe style runs the test binary anew for the child instead of continuing from a bare
  // fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        agents::common::InstallPanicHandler();
        core::FakeClock clock;
        gritwise::Run(
            [&] {
              // With a panic every 0.5 s the rate is 2/s. The average is first readable at the
              // 11th panic (5.5 s), and the default 1 s time-out ends at the 13th (6.5 s).
              clock.Advance(500ms);
              throw std::runtime_error("every time");
            },
            RunOptions{.Clock = &clock});
      },
      testing::ExitedWithCode(125),
      R"(\[FATAL\] pid\[[0-9]+\] PANIC: giving up after 13 errors at 2.00/sec since )");
}

}  // namespace
}  // namespace gritwise
