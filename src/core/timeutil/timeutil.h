// timeutil.h: small helpers over durations and times.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>

#include "core/clock.h"

namespace core::timeutil {

// The largest of `first` and `more`.
Duration MaxDuration(Duration first, std::span<const Duration> more);

template <typename... D>
  requires(std::is_convertible_v<D, Duration> && ...)
Duration MaxDuration(Duration first, D... more) {
  const Duration rest[] = {Duration(first), Duration(more)...};
  return MaxDuration(first, std::span<const Duration>(rest + 1, sizeof...(more)));
}

// The wall time `seconds` and `nanos` (less than a second's worth, either
// sign) after the Unix epoch, or none when it lies outside the clock's range
// (nanoseconds in 64 bits: the years 1677 to 2262). Times read from answers
// and files may lie anywhere, and the plain conversion to the clock's
// nanoseconds would overflow.
std::optional<WallTime> UnixTime(int64_t seconds, int64_t nanos = 0);

// The same, held at the clock's first or last instant when outside its range:
// for times that only order or bound (an expiry in the year 9999 is "never").
WallTime UnixTimeClamped(int64_t seconds, int64_t nanos = 0);

}  // namespace core::timeutil
