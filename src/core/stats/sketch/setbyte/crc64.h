// crc64.h: CRC-64 with the ECMA-182 polynomial in the CRC-64/XZ form
// (reflected 0xC96C5795D7870F42, initial value and final XOR all ones), the
// key of a byte string in the sketches.
#pragma once

#include <cstdint>
#include <string_view>

namespace core::stats::sketch::setbyte {

uint64_t Crc64(std::string_view bytes);

}  // namespace core::stats::sketch::setbyte
