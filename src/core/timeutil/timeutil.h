// timeutil.h: small helpers over durations.
#pragma once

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

}  // namespace core::timeutil
