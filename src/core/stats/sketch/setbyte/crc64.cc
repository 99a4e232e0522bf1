// crc64.cc: table-driven CRC-64/XZ, one byte a step.
#include "core/stats/sketch/setbyte/crc64.h"

#include <array>

namespace core::stats::sketch::setbyte {
namespace {

constexpr uint64_t kPoly = 0xC96C5795D7870F42ull;

constexpr std::array<uint64_t, 256> makeTable() {
  std::array<uint64_t, 256> t{};
  for (uint64_t i = 0; i < 256; ++i) {
    uint64_t c = i;
    for (int b = 0; b < 8; ++b) c = (c & 1) ? (c >> 1) ^ kPoly : c >> 1;
    t[i] = c;
  }
  return t;
}

constexpr auto kTable = makeTable();  // built at compile time, never races

}  // namespace

uint64_t Crc64(std::string_view bytes) {
  uint64_t crc = ~uint64_t{0};
  for (unsigned char b : bytes) crc = kTable[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

}  // namespace core::stats::sketch::setbyte
