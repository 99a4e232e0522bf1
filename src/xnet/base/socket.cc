// socket.cc: stream sockets with deadlines, and the dial by network name.
#include "xnet/base/socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/fdwait.h"
#include "xnet/base/tcp.h"
#include "xnet/base/unix.h"

namespace xnet::base {
namespace {

using std::chrono::steady_clock;

// A missing deadline becomes INT64_MAX, the value of kNoDeadline, so that a deadline and its
// absence both fit one atomic integer. fromNanos turns it back.
int64_t toNanos(std::optional<core::SteadyTime> t) {
  if (!t) return INT64_MAX;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch()).count();
}

std::optional<core::SteadyTime> fromNanos(int64_t ns) {
  if (ns == INT64_MAX) return std::nullopt;
  return core::SteadyTime(std::chrono::nanoseconds(ns));
}

// Gives "" when the system call fails, and also for a Unix socket, since SockaddrText writes only
// IPv4 and IPv6 addresses. The constructor that takes its addresses from the caller does not come
// through here.
std::string sockName(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                : getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc != 0) return "";
  return SockaddrText(&ss, len);
}

// Read and Write rely on this mode: they try the call first and wait only on EAGAIN, so a blocking
// descriptor would hold them past their deadlines.
void setNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) == 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Only dials and accepts take a context; they are short and rare.
constexpr auto kContextSlice = std::chrono::milliseconds(100);


}  // namespace

namespace internal {

// With a context the wait runs in slices, and a cancellation is seen at the start of the next one.
// With a deadline 250 ms away the slices end at about 100, 200 and 250 ms, and the last gives
// kTimeout.
WaitResult WaitReady(int fd, short events, std::optional<core::SteadyTime> deadline,
                     const core::Context* ctx) {
  for (;;) {
    std::optional<core::SteadyTime> until = deadline;
    if (ctx != nullptr) {
      if (ctx->IsDone()) return WaitResult::kCanceled;
      auto slice = steady_clock::now() + kContextSlice;
      if (!until || slice < *until) until = slice;
    }
    auto r = core::WaitFd(fd, events, until);
    if (r) return WaitResult::kReady;
    if (!r.error().Is(core::ErrTimeout())) return WaitResult::kError;
    // The timeout may be only the slice's, so the caller's own deadline is checked before giving
    // up. Without a context there are no slices, and the timeout is final.
    if (deadline && steady_clock::now() >= *deadline) return WaitResult::kTimeout;
    if (ctx == nullptr) return WaitResult::kTimeout;
  }
}

// A zero or negative timeout sets no limit of its own. With a timeout of 5 s and a context ending
// in 3 s the result is 3 s from now; with neither it is nullopt.
std::optional<core::SteadyTime> DialDeadline(const core::Context* ctx, core::Duration timeout) {
  std::optional<core::SteadyTime> deadline;
  if (timeout > core::Duration::zero()) deadline = steady_clock::now() + timeout;
  if (ctx != nullptr) {
    if (auto d = ctx->Deadline(); d && (!deadline || *d < *deadline)) deadline = d;
  }
  return deadline;
}

SharedFd::~SharedFd() {
  int fd = fd_.load();
  if (fd >= 0) ::close(fd);
}

int SharedFd::closeNow() {
  // Whoever takes the number closes it, exactly once.
  int fd = fd_.exchange(-1);
  // An Enter refused after the close brings the count back to zero and arrives here again; the -1
  // left by the first caller makes that harmless.
  if (fd < 0) return 0;
  // On Linux the number is already free when close reports EINTR, so it counts as closed; a second
  // try could hit another task's file.
  if (::close(fd) != 0 && errno != EINTR) return errno;
  return 0;
}

int SharedFd::Close() {
  // Inside as a user while closing: the descriptor cannot be closed under us
  // while we wake the others, and whoever leaves last closes it.
  state_.fetch_add(1, std::memory_order_acquire);
  // Of several closers only one finds the bit clear. With one reader waiting, the count goes from
  // 1 to 2, so `before` is 2 and the reader is woken; Leave here returns 0, and the reader's own
  // Leave closes the descriptor.
  uint32_t before = state_.fetch_or(kClosed, std::memory_order_acq_rel);
  if (before & kClosed) {
    (void)Leave();
    return -1;
  }
  if ((before & ~kClosed) > 1) ::shutdown(fd_.load(), SHUT_RDWR);  // wakes the waiting users
  return Leave();
}

// The exchange succeeds only from exactly 0, open with no user inside. It leaves the closed bit
// set, so later calls to Enter fail and Close returns -1.
int SharedFd::Release() {
  uint32_t idle = 0;
  if (!state_.compare_exchange_strong(idle, kClosed, std::memory_order_acq_rel)) return -1;
  return fd_.exchange(-1);
}

}  // namespace internal

// The names are taken once, while the socket is open, so error texts and the address getters still
// have them after Close.
SocketConn::SocketConn(int fd, std::string network)
    : sock_(fd), network_(std::move(network)), local_(sockName(fd, false)), remote_(sockName(fd, true)) {
  setNonBlocking(fd);
}

SocketConn::SocketConn(int fd, std::string network, std::string local, std::string remote)
    : sock_(fd), network_(std::move(network)), local_(std::move(local)), remote_(std::move(remote)) {
  setNonBlocking(fd);
}

SocketConn::~SocketConn() = default;

std::string SocketConn::describe(std::string_view op) const {
  return std::string(op) + " " + network_ + " " + local_ + "->" + remote_;
}

core::Error SocketConn::opError(std::string_view op, int err) const {
  return core::ErrnoError(describe(op), err);
}

core::Error SocketConn::closedError(std::string_view op) const {
  return core::ErrClosed().WrapAs(describe(op) + ": use of closed network connection");
}

core::Error SocketConn::timeoutError(std::string_view op) const {
  return core::ErrTimeout().WrapAs(describe(op) + ": i/o timeout");
}

core::Result<size_t> SocketConn::Read(char* p, size_t n) {
  internal::SharedFdUse use(sock_);
  if (!use) return closedError("read");
  const int fd = sock_.fd();
  // A receive of zero bytes returns 0, which would be taken for the end of the stream below.
  if (n == 0) return size_t{0};
  // Only the reader clears it: a plain load spares a locked exchange per read.
  bool wait_first = awaiting_reply_.load(std::memory_order_relaxed);
  if (wait_first) awaiting_reply_.store(false, std::memory_order_relaxed);
  for (;;) {
    // Loaded anew on each turn: when a wait times out, the loop comes back here, and a deadline
    // moved later meanwhile lets the read go on.
    auto deadline = fromNanos(read_deadline_.load(std::memory_order_relaxed));
    if (deadline && steady_clock::now() >= *deadline) return timeoutError("read");
    if (wait_first) {
      wait_first = false;
      auto w = core::WaitFd(fd, POLLIN, deadline);
      if (!w && !w.error().Is(core::ErrTimeout())) return w.error();
      continue;
    }
    ssize_t got = ::recv(fd, p, n, 0);
    if (got > 0) return static_cast<size_t>(got);
    // Must come before the test for 0: the shutdown in SharedFd::Close also makes recv return 0,
    // which would pass for the peer's end of stream.
    if (sock_.Closed()) return closedError("read");
    if (got == 0) return core::ErrEOF();
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return opError("read", errno);
    auto w = core::WaitFd(fd, POLLIN, deadline);
    if (!w && !w.error().Is(core::ErrTimeout())) return w.error();
  }
}

core::Status SocketConn::Write(const char* p, size_t n) {
  internal::SharedFdUse use(sock_);
  if (!use) return closedError("write");
  const int fd = sock_.fd();
  size_t done = 0;
  while (done < n) {
    auto deadline = fromNanos(write_deadline_.load(std::memory_order_relaxed));
    if (deadline && steady_clock::now() >= *deadline) return timeoutError("write");
    // Without MSG_NOSIGNAL, sending to a connection the peer has closed raises SIGPIPE, which by
    // default ends the process. A send may take only part of the data; `done` marks where the next
    // one starts.
    ssize_t put = ::send(fd, p + done, n - done, MSG_NOSIGNAL);
    if (put > 0) {
      done += static_cast<size_t>(put);
      continue;
    }
    if (sock_.Closed()) return closedError("write");
    if (put < 0 && errno == EINTR) continue;
    if (put < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return opError("write", errno);
    auto w = core::WaitFd(fd, POLLOUT, deadline);
    if (!w && !w.error().Is(core::ErrTimeout())) return w.error();
  }
  // Only a hint, so relaxed order is enough: a stale value costs a Read one needless wait call or
  // receive. Testing first avoids a store when the flag is already set.
  if (!awaiting_reply_.load(std::memory_order_relaxed)) awaiting_reply_.store(true, std::memory_order_relaxed);
  return core::Ok();
}

// Success may come before the descriptor is closed: with a Read or Write still inside, that call
// closes it on leaving, and an error from that close is dropped.
core::Status SocketConn::Close() {
  int rc = sock_.Close();
  if (rc < 0) return closedError("close");
  if (rc > 0) return opError("close", rc);
  return core::Ok();
}

// On success the caller owns the descriptor, and the destructor closes nothing.
int SocketConn::ReleaseFd() { return sock_.Release(); }

void SocketConn::SetReadDeadline(std::optional<core::SteadyTime> deadline) {
  read_deadline_.store(toNanos(deadline), std::memory_order_relaxed);
}

void SocketConn::SetWriteDeadline(std::optional<core::SteadyTime> deadline) {
  write_deadline_.store(toNanos(deadline), std::memory_order_relaxed);
}

core::Status SocketConn::SetLinger(int seconds) {
  // The 1 switches lingering on. Zero seconds makes a TCP close discard unsent data and reset the
  // connection.
  linger l{1, seconds};
  if (setsockopt(sock_.fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l) != 0) {
    return opError("setsockopt SO_LINGER", errno);
  }
  return core::Ok();
}

core::Status SocketConn::SetKeepAlive(core::Duration period) {
  int on = 1;
  if (setsockopt(sock_.fd(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) {
    return opError("setsockopt SO_KEEPALIVE", errno);
  }
  auto secs = std::chrono::ceil<std::chrono::seconds>(period).count();
  // A period of 1500 ms gives 2, zero gives 1, and ten hours (36000 s) is cut to 32767.
  int s = static_cast<int>(std::clamp<int64_t>(secs, 1, 32767));
  if (setsockopt(sock_.fd(), IPPROTO_TCP, TCP_KEEPIDLE, &s, sizeof s) != 0 ||
      setsockopt(sock_.fd(), IPPROTO_TCP, TCP_KEEPINTVL, &s, sizeof s) != 0) {
    return opError("setsockopt TCP_KEEPIDLE", errno);
  }
  return core::Ok();
}

core::Result<ConnPtr> DialSocket(const core::Context& ctx, std::string_view network,
                                 std::string_view address) {
  if (network == "unix") {
    auto c = DialUnix(ctx, address);
    if (!c) return c.error();
    return ConnPtr(std::move(*c));
  }
  if (network == "tcp" || network == "tcp4" || network == "tcp6") {
    DialOptions opts;
    opts.ctx = &ctx;
    // DialTCP heeds this only when opts.keep_alive is not positive; it then turns keep-alive on
    // and leaves the probe times to the system.
    opts.system_keep_alive = true;
    auto c = DialTCP(network, address, opts);
    if (!c) return c.error();
    return ConnPtr(std::move(*c));
  }
  return core::Error("dial " + std::string(network) + " " + std::string(address) +
                     ": unknown network " + std::string(network));
}

}  // namespace xnet::base
