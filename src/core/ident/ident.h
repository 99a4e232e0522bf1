// ident.h: query ids, the first 8 bytes of a text's MD5 read big-endian, and
// their two written forms.
//
// Names and log lines carry an id as 16 lower-case hex digits; the service's
// records carry it as a decimal text. Both cover the whole unsigned 64-bit
// range, so an id never passes through a double or a signed type.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"

namespace core::ident {

uint64_t IDFromString(std::string_view text);
uint64_t IDFromBytes(std::span<const uint8_t> bytes);

// "%016x": zero-filled on the left.
std::string Hex(uint64_t id);
std::string Decimal(uint64_t id);
// Only the digits of Decimal's output: no sign, blank or leading "+", and a
// value beyond 2^64-1 is an error rather than a wrapped id.
Result<uint64_t> ParseDecimal(std::string_view text);

}  // namespace core::ident
