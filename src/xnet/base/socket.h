// socket.h: the platform's stream sockets (TCP and Unix-domain) as the one
// connection type, with read and write deadlines, and the plain dialer that
// opens either kind.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/context.h"
#include "core/duration.h"
#include "xnet/base/conn.h"

namespace xnet::base {

namespace internal {
// A descriptor that one task may close while others wait on it: a waiting
// user is woken with shutdown(2) and the last one to leave closes it, so no
// task ever polls a number the system has meanwhile given to another file.
//
// Lock-free: every read and write of a connection passes here, and a mutex
// pair per call was measurable next to a PostgreSQL round trip.
class SharedFd {
 public:
  explicit SharedFd(int fd) : fd_(fd) {}
  ~SharedFd();  // closes the descriptor when Close did not
  SharedFd(const SharedFd&) = delete;
  SharedFd& operator=(const SharedFd&) = delete;

  int fd() const { return fd_.load(std::memory_order_relaxed); }
  // Marks one user inside; false once closed.
  bool Enter() {
    if (state_.fetch_add(1, std::memory_order_acquire) & kClosed) {
      (void)Leave();
      return false;
    }
    return true;
  }
  // The errno of a failed close when this was the last user of a closed
  // descriptor (and so closed it); else 0.
  int Leave() {
    if (state_.fetch_sub(1, std::memory_order_acq_rel) - 1 == kClosed) return closeNow();
    return 0;
  }
  bool Closed() const { return state_.load(std::memory_order_acquire) & kClosed; }
  // Marks it closed. Closes now when nobody is inside (the errno of a failed
  // close, else 0) or wakes those inside (0); -1 when it was closed already.
  int Close();
  // Hands the descriptor over when nobody is inside and it is open; -1 otherwise.
  int Release();

 private:
  static constexpr uint32_t kClosed = 1u << 31;
  int closeNow();

  std::atomic<int> fd_;              // -1 once closed or handed over
  std::atomic<uint32_t> state_{0};   // kClosed | number of users inside
};

// Enter on construction; Leave on every way out.
class SharedFdUse {
 public:
  explicit SharedFdUse(SharedFd& s) : s_(s), in_(s.Enter()) {}
  ~SharedFdUse() {
    if (in_) s_.Leave();
  }
  explicit operator bool() const { return in_; }

 private:
  SharedFd& s_;
  bool in_;
};
}  // namespace internal

// A connected, non-blocking stream socket whose reads and writes wait with
// poll(2) up to the stream's deadlines. One task may read while another
// writes; Close may come from any task.
class SocketConn final : public Conn {
 public:
  // Takes ownership of a connected socket (made non-blocking here). network
  // ("tcp" or "unix") names the stream in error texts; the addresses come
  // from the socket.
  SocketConn(int fd, std::string network);
  // The same with addresses given by the caller (socket pairs, paths).
  SocketConn(int fd, std::string network, std::string local, std::string remote);
  // Closes the socket when Close did not; a failure is ignored. With a linger
  // time set this may block while unsent data drains (see SetLinger).
  ~SocketConn() override;
  SocketConn(const SocketConn&) = delete;
  SocketConn& operator=(const SocketConn&) = delete;

  core::Result<size_t> Read(char* p, size_t n) override;
  core::Status Write(const char* p, size_t n) override;
  // Safe from another task while a Read or Write waits: that call then fails
  // with the closed-connection error, and the socket is closed when it returns.
  core::Status Close() override;
  void SetReadDeadline(std::optional<core::SteadyTime> deadline) override;
  void SetWriteDeadline(std::optional<core::SteadyTime> deadline) override;
  int Fd() const override { return sock_.fd(); }

  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }
  int ReleaseFd() override;
  const std::string& network() const { return network_; }

  // SO_LINGER: a close waits up to `seconds` for unsent data. Closing such a
  // connection can block that long, so it belongs off the shut-down path.
  core::Status SetLinger(int seconds);
  // SO_KEEPALIVE with the idle time and probe interval both `period`,
  // rounded up to whole seconds (TCP only).
  core::Status SetKeepAlive(core::Duration period);

 private:
  std::string describe(std::string_view op) const;
  core::Error opError(std::string_view op, int err) const;
  core::Error closedError(std::string_view op) const;
  core::Error timeoutError(std::string_view op) const;

  internal::SharedFd sock_;
  std::string network_;
  std::string local_, remote_;
  // Steady-clock nanoseconds; kNoDeadline for none.
  static constexpr int64_t kNoDeadline = INT64_MAX;
  std::atomic<int64_t> read_deadline_{kNoDeadline};
  std::atomic<int64_t> write_deadline_{kNoDeadline};
  // Set by a Write, cleared by the next Read: right after a request the
  // answer is not there yet, so that Read waits first instead of paying for a
  // receive that can only say "try again".
  std::atomic<bool> awaiting_reply_{false};
};

// Opens a stream socket: "tcp", "tcp4", "tcp6" (DialTCP with TCP_NODELAY and
// the system's keep-alive) or "unix" (DialUnix, address a socket path), under
// ctx. Other networks fail with "dial NET ADDRESS: unknown network NET".
core::Result<ConnPtr> DialSocket(const core::Context& ctx, std::string_view network,
                                 std::string_view address);

// The plain dialer: DialSocket, nothing else.
class SocketDialer final : public Dialer {
 public:
  using Dialer::Dial;
  core::Result<ConnPtr> DialContext(const core::Context& ctx, std::string_view network,
                                    std::string_view address) override {
    return DialSocket(ctx, network, address);
  }
};

namespace internal {
// Waits until fd is ready for `events`, the deadline passes, or ctx (may be
// null) ends. A context's latch wakes condition variables, not sockets, so a
// wait that a context may end is cut into short slices. Shared by the dials
// and the listener.
enum class WaitResult { kReady, kTimeout, kCanceled, kError };
WaitResult WaitReady(int fd, short events, std::optional<core::SteadyTime> deadline,
                     const core::Context* ctx);
// The earlier of the context's deadline and `timeout` from now (0: none).
std::optional<core::SteadyTime> DialDeadline(const core::Context* ctx, core::Duration timeout);
}  // namespace internal

}  // namespace xnet::base
