// The largest of several durations; Unix times on the clock, in and out of its range.
#include "core/timeutil/timeutil.h"

#include <gtest/gtest.h>

namespace core::timeutil {
namespace {

using namespace std::chrono_literals;

TEST(Timeutil, MaxDuration) {
  EXPECT_EQ(MaxDuration(5s), Duration(5s));
  EXPECT_EQ(MaxDuration(1s, 3s, 2s), Duration(3s));
  // Both values are below zero, so a maximum that started from zero would wrongly give 0 here.
  EXPECT_EQ(MaxDuration(-1s, -2s), Duration(-1s));
  // Units are converted before comparing: 1min wins over 59s and 1ms although its own count is
  // only 1.
  EXPECT_EQ(MaxDuration(1ms, 1min, 59s), Duration(1min));
  // The other form takes one value plus an array; the 9s must be found in the array, past the
  // leading 8s.
  const Duration more[] = {4s, 9s};
  EXPECT_EQ(MaxDuration(8s, more), Duration(9s));
}

TEST(Timeutil, UnixTimeWithinAndBeyondTheClock) {
  const int64_t kLast = INT64_MAX / 1'000'000'000;  // 2262-04-11T23:47:16Z
  // Division truncates toward zero, so this is -9223372036 and the remaining -854775808 ns are
  // passed as negative nanos in the rows for the first instant.
  const int64_t kFirst = INT64_MIN / 1'000'000'000;  // 1677-09-21T00:12:44Z
  struct Case {
    int64_t seconds, nanos;
    bool in_range;
    WallTime clamped;  // when out of range
  } cases[] = {
      {0, 0, true, {}},
      {1'700'000'000, 123, true, {}},
      {-86'400, -1, true, {}},
      {kLast, 854'775'807, true, {}},  // the clock's last instant
      {kLast, 854'775'808, false, WallTime::max()},
      {kLast + 1, 0, false, WallTime::max()},
      {253'402'300'799, 0, false, WallTime::max()},  // 9999-12-31T23:59:59Z
      {INT64_MAX, 999'999'999, false, WallTime::max()},
      {kFirst, -854'775'808, true, {}},  // the first
      {kFirst, -854'775'809, false, WallTime::min()},
      {-62'135'596'800, 0, false, WallTime::min()},  // 0001-01-01T00:00:00Z
      {INT64_MIN, 0, false, WallTime::min()},
  };
  for (const auto& c : cases) {
    const auto t = UnixTime(c.seconds, c.nanos);
    ASSERT_EQ(t.has_value(), c.in_range) << c.seconds << " s " << c.nanos << " ns";
    if (c.in_range) {
      // Computed for in-range rows only: at kLast the sum is exactly INT64_MAX ns, and one more
      // nanosecond would overflow it.
      EXPECT_EQ(t->time_since_epoch(), std::chrono::seconds(c.seconds) + std::chrono::nanoseconds(c.nanos));
      EXPECT_EQ(UnixTimeClamped(c.seconds, c.nanos), *t);
    } else {
      EXPECT_EQ(UnixTimeClamped(c.seconds, c.nanos), c.clamped) << c.seconds;
    }
  }
}

}  // namespace
}  // namespace core::timeutil
