// password.h: the random password of the monitoring database user.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "core/result.h"

namespace agents::metricagent::password {

// Letters, digits, "_" and "-": a 6-bit value picks one.
inline constexpr std::string_view kAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-";

// n characters from the system's cryptographic random source.
core::Result<std::string> Generate(size_t n);
// The characters of given random bytes (each byte's low 6 bits).
std::string FromBytes(std::span<const uint8_t> bytes);

}  // namespace agents::metricagent::password
