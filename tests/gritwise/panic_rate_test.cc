// The runner's give-up rule on synthetic panic times.
#include "gritwise/panic_rate.h"

#include <gtest/gtest.h>

#include <vector>

namespace gritwise {
namespace {

using namespace std::chrono_literals;

const core::SteadyTime kStart = core::SteadyTime(1000h);

// Panic times as offsets from the start; returns the 1-based number of the
// panic at which the rule gives up, or 0.
int giveUpAt(double limit, core::Duration timeout, const std::vector<core::Duration>& at) {
  PanicRate r(limit, timeout, kStart);
  for (size_t i = 0; i < at.size(); ++i) {
    if (r.OnPanic(kStart + at[i], core::WallTime(std::chrono::seconds(1'700'000'000)))) {
      return static_cast<int>(i + 1);
    }
  }
  return 0;
}

std::vector<core::Duration> every(core::Duration step, int n, core::Duration from = {}) {
  std::vector<core::Duration> v;
  for (int i = 1; i <= n; ++i) v.push_back(from + step * i);
  return v;
}

std::vector<core::Duration> concat(std::vector<core::Duration> a, const std::vector<core::Duration>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(PanicRate, GiveUpRule) {
  struct Case {
    const char* what;
    double limit;
    core::Duration timeout;
    std::vector<core::Duration> at;
    int want;
  } cases[] = {
      // The agent's limits: the average reads 0 until the 11th panic (at
      // 11 ms); the first panic 5 s or more after it is the 5011th.
      {"agent limits, a panic every ms", 1, 5s, every(1ms, 6000), 5011},
      // Default limits (age 1 s is decay 1: the average is the last rate).
      {"default limits, every 0.5 s", 1, 1s, every(500ms, 40), 13},
      {"default limits, panics more than a second apart", 1, 1s, every(1001ms, 100), 0},
      {"exactly at the limit is not above it", 1, 1s, every(1s, 100), 0},
      {"fewer than eleven panics never give up", 1, 1s, every(1ns, 10), 0},
      {"a higher limit", 100, 1s, every(1ms, 2000), 1011},
      // Over the limit from the 11th panic (at 1.1 s); a slow panic at 3.2 s
      // (the 12th, rate 0.48) resets the window; over again from 3.3 s, so
      // the give-up comes 1 s after that (4.3 s, the 23rd panic), not 1 s
      // after 1.1 s.
      {"a panic at or below the limit restarts the window", 1, 1s,
       concat(every(100ms, 11), concat({3200ms}, every(100ms, 20, 3200ms))), 23},
      // Panics at one instant (dt 0) change nothing.
      {"same instant", 1, 1s, std::vector<core::Duration>(100, 0s), 0},
      // The longest duration an option can hold is a window that never ends.
      {"longest time-out", 1, core::Duration::max(), every(1ms, 2000), 0},
      // A negative time-out (robust-timeout=-1s) allows no time over the
      // limit: the first panic that can read the average over it gives up. It
      // once made the average NaN, and the runner never gave up.
      {"negative time-out", 1, -1s, every(1ms, 2000), 11},
      {"sub-second time-out", 1, 500ms, every(1ms, 2000), 511},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(giveUpAt(c.limit, c.timeout, c.at), c.want) << c.what;
  }
}

TEST(PanicRate, GiveUpText) {
  PanicRate r(1, 1s, kStart);
  core::WallTime wall(std::chrono::seconds(1'700'000'000));
  int n = 0;
  while (!r.OnPanic(kStart + 500ms * ++n, wall + 500ms * n)) {
  }
  EXPECT_EQ(r.Count(), 13);
  EXPECT_DOUBLE_EQ(r.Average(), 2);
  std::string text = r.GiveUpText();
  EXPECT_EQ(text.rfind("giving up after 13 errors at 2.00/sec since 2023-11-1", 0), 0u) << text;
  EXPECT_NE(text.find(" m=+"), std::string::npos) << text;
}

}  // namespace
}  // namespace gritwise
