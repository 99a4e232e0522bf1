// ts.cc: conversions to and from wall time and the repeatable second.
#include "core/ts/ts.h"

#include "core/hash.h"

namespace core::ts {

// Converts between wall time and 32-bit Unix seconds, and picks a second within a period by
// hashing, so equal inputs give the same pick.
WallTime Ts::Time() const { return WallTime(std::chrono::seconds(s_)); }

Ts Ts::RandomlyWithinNext(uint32_t period, std::span<const uint32_t> seeds) const {
  if (period == 0) return *this;
  // Only the first seed counts; the sum wraps at 32 bits.
  uint32_t v = seeds.empty() ? s_ : s_ + seeds[0];
  const char be[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                      static_cast<char>(v >> 8), static_cast<char>(v)};
  Md5Digest h = Md5(std::string_view(be, 4));
  uint32_t r = (uint32_t{h[0]} << 24) | (uint32_t{h[1]} << 16) | (uint32_t{h[2]} << 8) | h[3];
  // The offset stays below period: with s_ 100, period 60 and r 125 the result is 105.
  return Ts(s_ + r % period);
}

Ts FromTime(WallTime t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  return Ts(static_cast<uint32_t>(static_cast<uint64_t>(secs)));
}

Ts Now(const Clock& clock) { return FromTime(clock.Now()); }

}  // namespace core::ts
