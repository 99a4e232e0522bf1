// tcp.h: TCP connections over non-blocking POSIX sockets with read and write
// deadlines, and the plain TCP dialer (resolution, connect with a deadline,
// keep-alive).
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

namespace xnet::base {

class TcpConn final : public Conn {
 public:
  // Takes ownership of a connected, non-blocking socket.
  explicit TcpConn(int fd);
  // Closes the socket when Close did not; a failure is ignored. With a linger
  // time set this may block while unsent data drains (see SetLinger).
  ~TcpConn() override;
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  core::Result<size_t> Read(char* p, size_t n) override;
  core::Status Write(const char* p, size_t n) override;
  // Safe from another task while a Read or Write waits: that call then fails
  // with the closed-connection error, and the socket is closed when it returns.
  core::Status Close() override;
  void SetReadDeadline(std::optional<core::SteadyTime> deadline) override;
  void SetWriteDeadline(std::optional<core::SteadyTime> deadline) override;
  int Fd() const override { return fd_; }

  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }
  int ReleaseFd() override;

  // SO_LINGER: a close waits up to `seconds` for unsent data. Closing such a
  // connection can block that long, so it belongs off the shut-down path.
  core::Status SetLinger(int seconds);
  // SO_KEEPALIVE with the idle time and probe interval both `period`,
  // rounded up to whole seconds.
  core::Status SetKeepAlive(core::Duration period);

 private:
  // Marks one Read or Write in progress; false once closed.
  bool acquire();
  void release();
  core::Error opError(std::string_view op, int err) const;
  core::Error closedError(std::string_view op) const;
  core::Error timeoutError(std::string_view op) const;

  int fd_;
  std::string local_, remote_;
  // Steady-clock nanoseconds; kNoDeadline for none.
  static constexpr int64_t kNoDeadline = INT64_MAX;
  std::atomic<int64_t> read_deadline_{kNoDeadline};
  std::atomic<int64_t> write_deadline_{kNoDeadline};
  std::mutex mu_;
  bool closed_ = false;  // guarded by mu_
  int users_ = 0;        // guarded by mu_: Reads and Writes in progress
};

struct DialOptions {
  core::Duration timeout{0};     // 0: no limit of ours
  core::Duration keep_alive{0};  // 0: keep-alive off
  const core::Context* ctx = nullptr;  // none: never cancelled
};

// Resolves the host (a name through the system resolver, which no deadline
// bounds) and connects to its addresses in turn until one answers; each
// attempt gets an equal share of the time left, at least 2 s. Errors read
// "dial tcp ADDRESS: connect: connection refused", "dial tcp ADDRESS: i/o
// timeout" (Is core::ErrTimeout()), "dial tcp: lookup HOST: no such host" and
// "dial tcp ADDRESS: operation was canceled" (Is core::ErrCanceled()).
core::Result<std::unique_ptr<TcpConn>> DialTCP(std::string_view network, std::string_view address,
                                               const DialOptions& opts);

// The plain dialer: DialTCP with fixed options and no context.
class TcpDialer final : public Dialer {
 public:
  TcpDialer() = default;
  TcpDialer(core::Duration timeout, core::Duration keep_alive)
      : timeout_(timeout), keep_alive_(keep_alive) {}
  core::Result<ConnPtr> Dial(std::string_view network, std::string_view address) override;

 private:
  core::Duration timeout_{0};
  core::Duration keep_alive_{0};
};

// The "ip:port" text of a socket address (AF_INET or AF_INET6).
std::string SockaddrText(const void* sa, size_t len);

}  // namespace xnet::base
