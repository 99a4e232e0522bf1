// rows.cc: row lengths from capacities.
#include "core/stats/sketch/lastseen/rows.h"

#include <cmath>
#include <cstdint>

#include "core/format.h"
#include "core/panic.h"
#include "core/stats/sketch/lastseen/primes.h"

namespace core::stats::sketch::lastseen {

std::array<uint32_t, kRows> RowLengths(int64_t capacity) {
  if (capacity < 0) capacity = 0;
  // Far above the limit the product below would overflow: no rows anyway.
  if (capacity > INT64_MAX / 10) core::Panic(kUnsupportedSize);
  // n*10 as an integer, divided by 7 in floating point and rounded up.
  double start = std::ceil(static_cast<double>(capacity * 10) / 7.0);
  if (start > 4294967295.0) core::Panic(kUnsupportedSize);
  auto primes = GetPrimesFrom(static_cast<uint32_t>(start), kRows);
  if (primes.size() < kRows) core::Panic(kUnsupportedSize);
  std::array<uint32_t, kRows> rows{};
  for (int i = 0; i < kRows; ++i) rows[i] = primes[i];
  return rows;
}

std::string CheckCapacity(const std::string& option, int64_t capacity) {
  if (capacity <= kMaxCapacity) return "";
  return core::Sprintf("%s: %d is above the largest supported sketch size %d", option, capacity,
                       kMaxCapacity);
}

}  // namespace core::stats::sketch::lastseen
