// tcp.h: the TCP dial (resolution, connect with a deadline, keep-alive) and
// the plain TCP dialer; the connections are socket.h's SocketConn.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/context.h"
#include "core/duration.h"
#include "xnet/base/conn.h"
#include "xnet/base/socket.h"

namespace xnet::base {

// TCP connections are stream sockets (socket.h); the name stays for readers
// that think of them as TCP.
using TcpConn = SocketConn;

struct DialOptions {
  core::Duration timeout{0};     // 0: no limit of ours
  core::Duration keep_alive{0};  // 0: keep-alive off (unless system_keep_alive)
  const core::Context* ctx = nullptr;  // none: never cancelled
  bool system_keep_alive = false;      // with keep_alive 0: on, with the system's timing
};

// Resolves the host (a name through the system resolver) and connects to its
// addresses in turn until one answers; each attempt gets an equal share of
// the time left, at least 2 s. The limit, the earlier of opts.timeout and the
// context's deadline, covers the lookup too, and so does the context's
// cancellation. TCP_NODELAY is set: both of our protocols write whole
// requests and wait for the answer. Errors read "dial tcp ADDRESS: connect:
// connection refused", "dial tcp ADDRESS: i/o timeout" and "dial tcp: lookup
// HOST: i/o timeout" (Is core::ErrTimeout()), "dial tcp: lookup HOST: no such
// host" and "dial tcp ADDRESS: operation was canceled" or "dial tcp: lookup
// HOST: operation was canceled" (Is core::ErrCanceled()).
core::Result<std::unique_ptr<TcpConn>> DialTCP(std::string_view network, std::string_view address,
                                               const DialOptions& opts);

// The plain TCP dialer: DialTCP with fixed options, under the caller's context.
class TcpDialer final : public Dialer {
 public:
  using Dialer::Dial;
  TcpDialer() = default;
  TcpDialer(core::Duration timeout, core::Duration keep_alive)
      : timeout_(timeout), keep_alive_(keep_alive) {}
  core::Result<ConnPtr> DialContext(const core::Context& ctx, std::string_view network,
                                    std::string_view address) override;

 private:
  core::Duration timeout_{0};
  core::Duration keep_alive_{0};
};

// The "ip:port" text of a socket address (AF_INET or AF_INET6).
std::string SockaddrText(const void* sa, size_t len);

}  // namespace xnet::base
