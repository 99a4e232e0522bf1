// timeutil.cc: the largest of several durations.
#include "core/timeutil/timeutil.h"

#include <algorithm>

namespace core::timeutil {

Duration MaxDuration(Duration first, std::span<const Duration> more) {
  for (Duration d : more) first = std::max(first, d);
  return first;
}

}  // namespace core::timeutil
