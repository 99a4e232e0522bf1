// ident.cc: query ids from MD5 digests.
#include "core/ident/ident.h"

#include <bit>
#include <charconv>
#include <cstring>

#include "core/hash.h"

namespace core::ident {

uint64_t IDFromString(std::string_view text) {
  const Md5Digest h = Md5(text);
  // The first eight bytes, big-endian: one load, and a byte swap on this
  // (little-endian) platform.
  uint64_t id = 0;
  std::memcpy(&id, h.data(), sizeof id);
  if constexpr (std::endian::native == std::endian::little) id = __builtin_bswap64(id);
  return id;
}

uint64_t IDFromBytes(std::span<const uint8_t> bytes) {
  return IDFromString(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string Hex(uint64_t id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, id >>= 4) out[i] = kDigits[id & 0xf];
  return out;
}

std::string Decimal(uint64_t id) { return std::to_string(id); }

Result<uint64_t> ParseDecimal(std::string_view text) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return Error("invalid query id \"" + std::string(text) + "\"");
  }
  return v;
}

}  // namespace core::ident
