// primes.cc: the odd-prime bitmap, sieved once on first use.
#include "core/stats/sketch/lastseen/primes.h"

#include <array>

namespace core::stats::sketch::lastseen {
namespace {

// Sieving 1.5 million numbers takes about a millisecond: cheaper to compute
// once than to carry 94 KB of table in the source.
const std::array<uint64_t, kPrimeWords>& bitmap() {
  static const std::array<uint64_t, kPrimeWords> bits = [] {
    std::array<uint64_t, kPrimeWords> b{};
    std::vector<bool> composite(kPrimeBound, false);
    for (uint32_t i = 3; static_cast<uint64_t>(i) * i < kPrimeBound; i += 2) {
      if (composite[i]) continue;
      for (uint32_t j = i * i; j < kPrimeBound; j += 2 * i) composite[j] = true;
    }
    for (uint32_t n = 3; n < kPrimeBound; n += 2) {
      if (!composite[n]) b[n / 128] |= uint64_t{1} << ((n % 128) / 2);
    }
    return b;
  }();
  return bits;
}

}  // namespace

bool PrimeBit(int word, int bit) { return (bitmap()[word] >> bit) & 1; }

std::vector<uint32_t> GetPrimesFrom(uint32_t start, int count) {
  std::vector<uint32_t> out;
  if (count <= 0) return out;
  if (start <= 2) {
    out.push_back(2);
    start = 3;
  }
  const auto& bits = bitmap();
  if (start % 2 == 0) ++start;
  for (uint64_t n = start; n < kPrimeBound && static_cast<int>(out.size()) < count; n += 2) {
    if ((bits[n / 128] >> ((n % 128) / 2)) & 1) out.push_back(static_cast<uint32_t>(n));
  }
  return out;
}

}  // namespace core::stats::sketch::lastseen
