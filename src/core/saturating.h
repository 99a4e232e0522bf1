// saturating.h: sums that stop at the ends of their type instead of wrapping.
//
// For counters and times summed from outside figures (sizes, durations read
// from a log or a server), where a wrapped sum would be a plainly wrong
// value, and a sum held at the end is still the right order of magnitude.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/duration.h"

namespace core {

inline int64_t AddSaturating(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) {
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return r;
}

inline Duration AddSaturating(Duration a, Duration b) {
  return Duration(AddSaturating(a.count(), b.count()));
}

// A clock reading moved by `d`, held at the ends of the clock instead of
// wrapping: "now" plus the longest duration an option can give (2562047h) is
// a deadline far ahead, where the wrapped sum lay in the past and fired at
// once, so a loop that sleeps for the interval ran without pause.
template <typename C>
std::chrono::time_point<C, Duration> AddSaturating(std::chrono::time_point<C, Duration> t,
                                                   Duration d) {
  return std::chrono::time_point<C, Duration>(AddSaturating(t.time_since_epoch(), d));
}

// Truncates toward zero as a cast does, for a figure from outside: a value
// beyond int64_t stops at its ends, where a cast is undefined, and not a
// number gives 0.
inline int64_t TruncSaturating(double x) {
  if (std::isnan(x)) return 0;
  if (x >= 0x1p63) return std::numeric_limits<int64_t>::max();
  if (x < -0x1p63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(x);
}

}  // namespace core
