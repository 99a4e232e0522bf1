// ip.h: IP address values (4 or 16 bytes), their canonical texts, and IP networks.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace xnet::base {

// An IPv4 address in 4-byte form or an IPv6 address in 16-byte form. The same
// IPv4 address may appear in either form (16 bytes: the IPv4-mapped
// ::ffff:a.b.c.d); Equal treats the two forms as one address.
class IP {
 public:
  IP() = default;
  static IP V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static IP FromBytes(const uint8_t* p, size_t n);  // n is 4 or 16

  size_t size() const { return len_; }
  const uint8_t* data() const { return b_.data(); }
  uint8_t operator[](size_t i) const { return b_[i]; }

  // The 4-byte form of an IPv4 or IPv4-mapped address; none for other addresses.
  std::optional<IP> To4() const;
  // The 16-byte form (an IPv4 address becomes IPv4-mapped).
  IP To16() const;

  bool Equal(const IP& o) const;
  bool IsLoopback() const;
  bool IsUnspecified() const;

  // Dotted decimal for IPv4 (and IPv4-mapped) addresses; otherwise lower-case
  // hexadecimal groups without leading zeros, the first longest run of two or
  // more zero groups written as "::". (inet_ntop differs: it writes mapped
  // addresses in hexadecimal with a dotted tail and compresses a single group.)
  std::string String() const;

 private:
  std::array<uint8_t, 16> b_{};
  uint8_t len_ = 0;
};

// Parses a dotted-decimal IPv4 address (no leading zeros) or an IPv6 address
// (with an optional dotted IPv4 tail); no brackets, no zone. IPv4 gives 4
// bytes, IPv6 16 bytes (an IPv4-mapped text stays 16 bytes).
std::optional<IP> ParseIP(std::string_view s);

// An IP network: the address masked to the prefix, in the address's form.
struct IPNet {
  IP ip;
  int prefix = 0;  // bits, 0..32 or 0..128

  // An IPv4 network contains IPv4 addresses in either form; an IPv6 network
  // contains only addresses that are not IPv4.
  bool Contains(const IP& addr) const;
  std::string String() const;
};

// Parses "address/prefix-length" (a decimal prefix within the address's size).
std::optional<IPNet> ParseCIDR(std::string_view s);

}  // namespace xnet::base
