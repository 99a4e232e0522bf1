// primes.h: consecutive primes from a starting number, below a fixed bound,
// for the row lengths of the sketches.
#pragma once

#include <cstdint>
#include <vector>

namespace core::stats::sketch::lastseen {

// Primes are found below this bound, enough for the rows of the largest
// sketch (kMaxCapacity in rows.h); kPrimeWords 64-bit words would hold one bit
// per odd number below it (PrimeBit's numbering).
inline constexpr uint32_t kPrimeBound = 1'498'112;
inline constexpr int kPrimeWords = 11'704;

// At most `count` consecutive primes at or above `start`, in increasing order.
// Shorter (possibly empty) when the bound comes first.
std::vector<uint32_t> GetPrimesFrom(uint32_t start, int count);

// Whether bit i of word w is set: the odd number 128*w + 2*i + 1 is prime.
bool PrimeBit(int word, int bit);

}  // namespace core::stats::sketch::lastseen
