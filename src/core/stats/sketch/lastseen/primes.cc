// primes.cc: the odd primes below the bound, by trial division.
#include "core/stats/sketch/lastseen/primes.h"

namespace core::stats::sketch::lastseen {
namespace {

// Sketches are made a handful of times a process, each needing seven primes
// that lie a few dozen numbers apart: testing candidates one by one (at most
// ~600 odd divisors below the bound) costs microseconds, where a sieve kept
// 94 KB of bitmap resident for the life of the process and took a
// millisecond to build.
bool isPrime(uint32_t n) {
  if (n < 2) return false;
  if (n % 2 == 0) return n == 2;
  for (uint32_t d = 3; d * d <= n; d += 2) {
    if (n % d == 0) return false;
  }
  return true;
}

}  // namespace

bool PrimeBit(int word, int bit) {
  uint64_t n = uint64_t(word) * 128 + uint64_t(bit) * 2 + 1;
  return n >= 3 && n < kPrimeBound && isPrime(static_cast<uint32_t>(n));
}

std::vector<uint32_t> GetPrimesFrom(uint32_t start, int count) {
  std::vector<uint32_t> out;
  if (count <= 0) return out;
  if (start <= 2) {
    out.push_back(2);
    start = 3;
  }
  if (start % 2 == 0) ++start;
  for (uint64_t n = start; n < kPrimeBound && static_cast<int>(out.size()) < count; n += 2) {
    if (isPrime(static_cast<uint32_t>(n))) out.push_back(static_cast<uint32_t>(n));
  }
  return out;
}

}  // namespace core::stats::sketch::lastseen
