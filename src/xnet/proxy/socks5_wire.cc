// socks5_wire.cc: the bytes of the SOCKS5 exchange and the connect-reply
// parser (no sockets: the fuzzer compiles this file on its own).
#include "xnet/proxy/socks5_wire.h"

#include <cstring>

#include "core/format.h"
#include "xnet/base/ip.h"

namespace xnet::proxy {

core::Error HandshakeFailed(std::string_view what, std::string_view addr, const core::Error& e) {
  return e.WrapAs(core::Sprintf("proxy: failed to %s SOCKS5 proxy at %s: %s", what, addr, e.text()));
}

core::Status MemoryReader::ReadFull(uint8_t* p, size_t n) {
  if (n_ - off_ < n) {
    bool none = off_ == n_;
    off_ = n_;
    if (none) return core::ErrEOF();
    return core::Error("unexpected EOF");
  }
  std::memcpy(p, p_ + off_, n);
  off_ += n;
  return core::Ok();
}

std::string_view ReplyText(uint8_t code) {
  static constexpr std::string_view kTexts[] = {
      "",
      "general failure",
      "connection forbidden",
      "network unreachable",
      "host unreachable",
      "connection refused",
      "TTL expired",
      "command not supported",
      "address type not supported",
  };
  if (code < std::size(kTexts)) return kTexts[code];
  return "unknown error";
}

std::vector<uint8_t> Greeting(bool offer_password) {
  if (offer_password) return {5, 2, 0, 2};
  return {5, 1, 0};
}

std::vector<uint8_t> PasswordRequest(std::string_view user, std::string_view password) {
  std::vector<uint8_t> b;
  b.reserve(3 + user.size() + password.size());
  b.push_back(1);
  b.push_back(static_cast<uint8_t>(user.size()));
  b.insert(b.end(), user.begin(), user.end());
  b.push_back(static_cast<uint8_t>(password.size()));
  b.insert(b.end(), password.begin(), password.end());
  return b;
}

core::Result<std::vector<uint8_t>> ConnectRequest(std::string_view host, uint16_t port) {
  std::vector<uint8_t> b = {5, 1, 0};
  if (auto ip = base::ParseIP(host)) {
    if (auto v4 = ip->To4()) {
      b.push_back(1);
      b.insert(b.end(), v4->data(), v4->data() + 4);
    } else {
      b.push_back(4);
      b.insert(b.end(), ip->data(), ip->data() + 16);
    }
  } else {
    if (host.size() > 255) {
      return core::Error("proxy: destination hostname too long: " + std::string(host));
    }
    b.push_back(3);
    b.push_back(static_cast<uint8_t>(host.size()));
    b.insert(b.end(), host.begin(), host.end());
  }
  b.push_back(static_cast<uint8_t>(port >> 8));
  b.push_back(static_cast<uint8_t>(port & 0xff));
  return b;
}

core::Status ReadConnectReply(ByteReader& r, std::string_view addr) {
  uint8_t head[4];
  if (auto st = r.ReadFull(head, 4); !st) return HandshakeFailed("read connect reply from", addr, st.error());
  if (std::string_view text = ReplyText(head[1]); !text.empty()) {
    return core::Error(core::Sprintf("proxy: SOCKS5 proxy at %s failed to connect: %s", addr, text));
  }
  size_t len = 0;
  switch (head[3]) {
    case 1:
      len = 4;
      break;
    case 4:
      len = 16;
      break;
    case 3: {
      uint8_t n;
      if (auto st = r.ReadFull(&n, 1); !st) {
        return HandshakeFailed("read domain length from", addr, st.error());
      }
      len = n;
      break;
    }
    default:
      return core::Error(core::Sprintf("proxy: got unknown address type %d from SOCKS5 proxy at %s",
                                       int(head[3]), addr));
  }
  uint8_t buf[255];
  if (len > 0) {
    if (auto st = r.ReadFull(buf, len); !st) return HandshakeFailed("read address from", addr, st.error());
  }
  if (auto st = r.ReadFull(buf, 2); !st) return HandshakeFailed("read port from", addr, st.error());
  return core::Ok();
}

}  // namespace xnet::proxy
