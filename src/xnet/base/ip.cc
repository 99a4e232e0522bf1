// ip.cc: IP address parsing, canonical texts and network membership.
#include "xnet/base/ip.h"

#include <arpa/inet.h>

#include <cstring>

namespace xnet::base {
namespace {

// Holds IP addresses as 4 or 16 bytes and converts them from and to text, with len_ 0 standing for
// no address. ParseIP builds values through FromBytes, and To4 and To16 move between IPv4 and its
// IPv4-mapped form, whose 12 leading bytes are this prefix. Comparison, classification, String and
// IPNet::Contains go through those conversions, so both forms of an IPv4 address are treated alike
// there. ParseCIDR builds an IPNet on top of ParseIP.
constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Digits come out lowest first and are then copied in reverse. The buffer suits the byte values
// String passes, at most three digits; the do-while makes 0 print as "0".
void appendDecimal(std::string& out, unsigned v) {
  char buf[4];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) out.push_back(buf[--n]);
}

void appendHex(std::string& out, unsigned v) {
  static const char kDigits[] = "0123456789abcdef";
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    unsigned d = (v >> shift) & 0xf;
    // Leading zeros are dropped, but the last digit is always written: 0x0db8 gives "db8" and 0
    // gives "0".
    if (d != 0 || started || shift == 0) {
      out.push_back(kDigits[d]);
      started = true;
    }
  }
}

}  // namespace

IP IP::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IP ip;
  ip.b_ = {a, b, c, d};
  ip.len_ = 4;
  return ip;
}

IP IP::FromBytes(const uint8_t* p, size_t n) {
  IP ip;
  // Any other length yields a default-constructed IP rather than an error.
  if (n != 4 && n != 16) return ip;
  std::memcpy(ip.b_.data(), p, n);
  ip.len_ = static_cast<uint8_t>(n);
  return ip;
}

std::optional<IP> IP::To4() const {
  if (len_ == 4) return *this;
  if (len_ == 16 && std::memcmp(b_.data(), kMappedPrefix, 12) == 0) {
    return V4(b_[12], b_[13], b_[14], b_[15]);
  }
  return std::nullopt;
}

IP IP::To16() const {
  if (len_ != 4) return *this;
  IP ip;
  std::memcpy(ip.b_.data(), kMappedPrefix, 12);
  std::memcpy(ip.b_.data() + 12, b_.data(), 4);
  ip.len_ = 16;
  return ip;
}

bool IP::Equal(const IP& o) const {
  if (len_ == 0 || o.len_ == 0) return len_ == o.len_;
  IP a = To16(), b = o.To16();
  return std::memcmp(a.b_.data(), b.b_.data(), 16) == 0;
}

bool IP::IsLoopback() const {
  if (auto v4 = To4()) return (*v4)[0] == 127;
  if (len_ != 16) return false;
  for (int i = 0; i < 15; ++i) {
    if (b_[i] != 0) return false;
  }
  return b_[15] == 1;
}

bool IP::IsUnspecified() const {
  if (len_ == 0) return false;
  if (auto v4 = To4()) return (*v4)[0] == 0 && (*v4)[1] == 0 && (*v4)[2] == 0 && (*v4)[3] == 0;
  for (int i = 0; i < 16; ++i) {
    if (b_[i] != 0) return false;
  }
  return true;
}

std::string IP::String() const {
  std::string out;
  if (len_ == 0) return out;
  if (auto v4 = To4()) {
    out.reserve(15);
    for (int i = 0; i < 4; ++i) {
      if (i > 0) out.push_back('.');
      appendDecimal(out, (*v4)[i]);
    }
    return out;
  }
  unsigned groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = (unsigned(b_[2 * i]) << 8) | b_[2 * i + 1];
  // The first longest run of at least two zero groups becomes "::".
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // The strict comparison keeps the earlier of two equal runs: 2001:db8:0:0:1:0:0:1 becomes
    // 2001:db8::1:0:0:1. A single zero group is written as "0".
    if (j - i > best_len && j - i >= 2) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  out.reserve(39);
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    // The group right after the "::" needs no separator of its own. With no run, best + best_len
    // is -1 and matches no index.
    if (i > 0 && i != best + best_len) out.push_back(':');
    appendHex(out, groups[i]);
  }
  return out;
}

std::optional<IP> ParseIP(std::string_view s) {
  // inet_pton wants a terminated string; addresses are short.
  if (s.empty() || s.size() > 64) return std::nullopt;
  char buf[65];
  std::memcpy(buf, s.data(), s.size());
  buf[s.size()] = '\0';
  uint8_t bytes[16];
  if (s.find(':') == std::string_view::npos) {
    if (inet_pton(AF_INET, buf, bytes) != 1) return std::nullopt;
    return IP::FromBytes(bytes, 4);
  }
  if (inet_pton(AF_INET6, buf, bytes) != 1) return std::nullopt;
  return IP::FromBytes(bytes, 16);
}

bool IPNet::Contains(const IP& addr) const {
  IP a = addr;
  if (auto v4 = addr.To4()) a = *v4;
  // Sizes must agree, so an IPv4 address is never inside a 16-byte network. With prefix 0 the loop
  // below does not run and every address of the same size matches.
  if (a.size() != ip.size() || a.size() == 0) return false;
  int bits = prefix;
  for (size_t i = 0; i < a.size() && bits > 0; ++i, bits -= 8) {
    // For a /20 the first two bytes are compared whole and the third with 4 bits left, mask 0xf0.
    uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((a[i] & mask) != (ip[i] & mask)) return false;
  }
  return true;
}

std::string IPNet::String() const { return ip.String() + "/" + std::to_string(prefix); }

std::optional<IPNet> ParseCIDR(std::string_view s) {
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = ParseIP(s.substr(0, slash));
  if (!ip) return std::nullopt;
  std::string_view bits = s.substr(slash + 1);
  // At most three digits keeps n at 999 or below, so the sum cannot overflow before the range
  // check.
  if (bits.empty() || bits.size() > 3) return std::nullopt;
  int n = 0;
  for (char c : bits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  // "/0" is accepted, but "/08" is not.
  if (bits.size() > 1 && bits[0] == '0') return std::nullopt;
  IP addr = *ip;
  // An IPv4 text makes an IPv4 network; the prefix counts that address's bits.
  int max_bits = static_cast<int>(addr.size()) * 8;
  if (n > max_bits) return std::nullopt;
  uint8_t masked[16];
  int left = n;
  for (size_t i = 0; i < addr.size(); ++i, left -= 8) {
    uint8_t mask = left >= 8 ? 0xff : left <= 0 ? 0 : static_cast<uint8_t>(0xff << (8 - left));
    masked[i] = addr[i] & mask;
  }
  return IPNet{IP::FromBytes(masked, addr.size()), n};
}

}  // namespace xnet::base
