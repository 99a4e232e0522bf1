// rows.h: the seven row lengths of a sketch of a given capacity, and the limit
// on capacities that option checks test before any sketch is built.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace core::stats::sketch::lastseen {

inline constexpr int kRows = 7;

// The largest capacity whose seven rows still fit under the prime bound: its
// rows are 1,497,983 .. 1,498,097 cells. Options that size sketches are checked
// against it at start-up, so a running task never meets the panic below.
inline constexpr int64_t kMaxCapacity = 1'048'588;

// The panic text of a capacity the prime bound cannot serve.
inline constexpr const char* kUnsupportedSize = "NewSketch unsupported size";

// The seven consecutive primes at or above ceil(capacity*10/7); panics with
// kUnsupportedSize when fewer than seven exist (capacity above kMaxCapacity).
// A negative capacity counts as 0.
std::array<uint32_t, kRows> RowLengths(int64_t capacity);

// The error text for an option that sizes a sketch, empty when `capacity` is
// served: start-up validation uses it so the limit lives in one place.
std::string CheckCapacity(const std::string& option, int64_t capacity);

}  // namespace core::stats::sketch::lastseen
