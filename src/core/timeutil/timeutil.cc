// timeutil.cc: the largest of several durations; Unix times on the clock.
#include "core/timeutil/timeutil.h"

#include <algorithm>

namespace core::timeutil {

Duration MaxDuration(Duration first, std::span<const Duration> more) {
  for (Duration d : more) first = std::max(first, d);
  return first;
}

std::optional<WallTime> UnixTime(int64_t seconds, int64_t nanos) {
  int64_t ns = 0;
  if (__builtin_mul_overflow(seconds, int64_t{1'000'000'000}, &ns) || __builtin_add_overflow(ns, nanos, &ns)) {
    return std::nullopt;
  }
  // The range above is the clock's own only for a clock of 64-bit nanoseconds.
  static_assert(std::is_same_v<WallTime::duration, std::chrono::nanoseconds>);
  return WallTime(std::chrono::nanoseconds(ns));
}

WallTime UnixTimeClamped(int64_t seconds, int64_t nanos) {
  if (auto t = UnixTime(seconds, nanos)) return *t;
  // Out of range (seconds alone is then far from 0): its sign says which end.
  return seconds < 0 ? WallTime::min() : WallTime::max();
}

}  // namespace core::timeutil
