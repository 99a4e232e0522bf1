// socks5.cc: the SOCKS5 client: greeting, optional user/password step, connect
// request and reply.
#include <chrono>
#include <cstring>

#include "core/format.h"
#include "xnet/base/hostport.h"
#include "xnet/base/ip.h"
#include "xnet/proxy/proxy.h"
#include "xnet/proxy/socks5_wire.h"

namespace xnet::proxy {
namespace {

// The protocol sets no limit, but a proxy that accepts the connection and
// then says nothing would hold the dialing task forever: the whole exchange
// gets the same 30 s that reaching the proxy gets, or less when the caller's
// own deadline comes sooner.
constexpr auto kHandshakeTimeout = std::chrono::seconds(30);

class ConnReader final : public ByteReader {
 public:
  explicit ConnReader(base::Conn& c) : c_(c) {}
  core::Status ReadFull(uint8_t* p, size_t n) override {
    size_t got = 0;
    while (got < n) {
      auto r = c_.Read(reinterpret_cast<char*>(p) + got, n - got);
      if (!r) {
        if (r.error().Is(core::ErrEOF()) && got > 0) return core::Error("unexpected EOF");
        return r.error();
      }
      got += *r;
    }
    return core::Ok();
  }

 private:
  base::Conn& c_;
};

// Decimal with an optional sign, as a port text may be written.
std::optional<int64_t> parseDecimal(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return neg ? -v : v;
}

}  // namespace

Socks5Dialer::Socks5Dialer(std::string network, std::string addr, std::optional<Auth> auth,
                           DialerPtr forward)
    : network_(std::move(network)), addr_(std::move(addr)), forward_(std::move(forward)) {
  if (auth) {
    user_ = std::move(auth->User);
    password_ = std::move(auth->Password);
  }
}

bool Socks5Dialer::OffersPassword() const {
  return !user_.empty() && user_.size() <= 255 && password_.size() <= 255;
}

core::Result<ConnPtr> Socks5Dialer::DialContext(const core::Context& ctx, std::string_view network,
                                                std::string_view address) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return core::Error("proxy: no support for SOCKS5 proxy connections of type " +
                       std::string(network));
  }
  auto conn = forward_->DialContext(ctx, network_, addr_);
  if (!conn) return conn.error();
  base::Conn& c = **conn;
  // From here on every failure closes the proxy connection.
  auto fail = [&](core::Error e) -> core::Result<ConnPtr> {
    (void)c.Close();
    return e;
  };

  auto hp = base::SplitHostPort(address);
  if (!hp) return fail(hp.error());
  const auto& [host, port_text] = *hp;
  auto port = parseDecimal(port_text);
  if (!port) return fail(core::Error("proxy: failed to parse port number: " + port_text));
  if (*port < 1 || *port > 65535) {
    return fail(core::Error("proxy: port number out of range: " + port_text));
  }

  core::SteadyTime deadline = std::chrono::steady_clock::now() + kHandshakeTimeout;
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  c.SetDeadline(deadline);
  bool offer = OffersPassword();
  auto greeting = Greeting(offer);
  if (auto st = c.Write(reinterpret_cast<const char*>(greeting.data()), greeting.size()); !st) {
    return fail(HandshakeFailed("write greeting to", addr_, st.error()));
  }
  ConnReader reader(c);
  uint8_t reply[2];
  if (auto st = reader.ReadFull(reply, 2); !st) {
    return fail(HandshakeFailed("read greeting from", addr_, st.error()));
  }
  if (reply[0] != 5) {
    return fail(core::Error(
        core::Sprintf("proxy: SOCKS5 proxy at %s has unexpected version %d", addr_, int(reply[0]))));
  }
  if (reply[1] == 0xff) {
    return fail(core::Error(core::Sprintf("proxy: SOCKS5 proxy at %s requires authentication", addr_)));
  }
  if (reply[1] == 2) {
    // Only a proxy that ignores the greeting picks the password step when it
    // was not offered; a name or password over 255 bytes cannot be framed
    // (its length byte would wrap), so nothing of them is sent.
    if (user_.size() > 255 || password_.size() > 255) {
      return fail(core::Error(core::Sprintf(
          "proxy: SOCKS5 proxy at %s chose username/password authentication, which was not offered", addr_)));
    }
    auto req = PasswordRequest(user_, password_);
    if (auto st = c.Write(reinterpret_cast<const char*>(req.data()), req.size()); !st) {
      return fail(HandshakeFailed("write authentication request to", addr_, st.error()));
    }
    if (auto st = reader.ReadFull(reply, 2); !st) {
      return fail(HandshakeFailed("read authentication reply from", addr_, st.error()));
    }
    if (reply[1] != 0) {
      return fail(core::Error(
          core::Sprintf("proxy: SOCKS5 proxy at %s rejected username/password", addr_)));
    }
  }

  auto req = ConnectRequest(host, static_cast<uint16_t>(*port));
  if (!req) return fail(req.error());
  if (auto st = c.Write(reinterpret_cast<const char*>(req->data()), req->size()); !st) {
    return fail(HandshakeFailed("write connect request to", addr_, st.error()));
  }
  if (auto st = ReadConnectReply(reader, addr_); !st) return fail(st.error());
  c.SetDeadline(std::nullopt);
  return std::move(*conn);
}

DialerPtr SOCKS5(std::string network, std::string addr, std::optional<Auth> auth,
                 DialerPtr forward) {
  return std::make_shared<Socks5Dialer>(std::move(network), std::move(addr), std::move(auth),
                                        std::move(forward));
}

}  // namespace xnet::proxy
