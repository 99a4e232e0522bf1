// uuid.h: random ids, n bytes of the cryptographic random source written as 2n
// lower-case hex digits (event ids among them).
//
// A failing random source is retried and then reported: an id made of the
// zero bytes that a failed read leaves behind would be the same on every call
// and every host, and the service would merge what it names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "core/result.h"

namespace core::uuid {

inline constexpr size_t kDefaultBytes = 16;
inline constexpr int kRandomAttempts = 3;

// 2n hex digits, or the random source's error after kRandomAttempts failures.
Result<std::string> Rand(size_t n = kDefaultBytes);

// As Rand, reading from `source` (the system generator in Rand); for tests of
// a failing generator.
using RandomSource = std::function<Status(std::span<uint8_t>)>;
Result<std::string> RandFrom(const RandomSource& source, size_t n = kDefaultBytes);

}  // namespace core::uuid
