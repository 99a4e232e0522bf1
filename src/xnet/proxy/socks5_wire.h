// socks5_wire.h: the bytes of the SOCKS5 exchange (RFC 1928, RFC 1929), apart
// from sockets, so tests and the fuzzer can drive the reply parser directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace xnet::proxy {

// Exact-length reads: either all n bytes arrive or the read fails. A stream
// that ends early fails with core::ErrEOF() (nothing read) or "unexpected EOF".
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual core::Status ReadFull(uint8_t* p, size_t n) = 0;
};

// Reads from a byte block; used by the fuzzer and the tests.
class MemoryReader final : public ByteReader {
 public:
  MemoryReader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  core::Status ReadFull(uint8_t* p, size_t n) override;
  size_t consumed() const { return off_; }

 private:
  const uint8_t* p_;
  size_t n_;
  size_t off_ = 0;
};

// "proxy: failed to WHAT SOCKS5 proxy at ADDR: CAUSE", still the cause for
// callers that ask what it was (an ended stream, a timeout, an errno code).
core::Error HandshakeFailed(std::string_view what, std::string_view addr, const core::Error& e);

// The reply-code text; empty for 0 (success), "unknown error" from 9 up.
std::string_view ReplyText(uint8_t code);

// Version 5, then methods 0 and 2 (or 0 alone).
std::vector<uint8_t> Greeting(bool offer_password);
// Version 1, the user name and the password, each after its length byte.
// Requires: both at most 255 bytes.
std::vector<uint8_t> PasswordRequest(std::string_view user, std::string_view password);
// Version 5, connect, reserved, the target (IPv4 and IPv4-mapped addresses
// as type 1, other IP addresses as type 4, names as type 3) and the port.
// Error: "proxy: destination hostname too long: HOST".
core::Result<std::vector<uint8_t>> ConnectRequest(std::string_view host, uint16_t port);

// Reads and checks the connect reply: 4 bytes (code, bound address type),
// the bound address and the bound port, all discarded. `addr` is the proxy
// address for the error texts.
core::Status ReadConnectReply(ByteReader& r, std::string_view addr);

}  // namespace xnet::proxy
