// socket.cc: the platform's stream sockets as NetConn: non-blocking descriptors
// whose reads and writes wait with poll(2) up to the stream's deadlines.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "core/fdwait.h"
#include "core/format.h"
#include "pq/dial.h"

namespace pq {
namespace {

using core::SteadyTime;

// Opens Unix and TCP stream sockets and presents them as connections with deadlines. DialSocket
// picks a dial function by network name; each creates a non-blocking socket, starts the connect,
// lets awaitConnect finish it if it is pending, and gives the descriptor to an FdConn, which owns
// and closes it. Read and Write normally try the system call first and wait in core::WaitFd when
// the kernel has no data or room. A finished Write sets a flag that makes the next Read wait
// first. No lock guards these fields, so threads sharing a connection need their own ordering.
class FdConn : public core::NetConn {
 public:
  FdConn(int fd, std::string local, std::string remote)
      : fd_(fd), local_(std::move(local)), remote_(std::move(remote)) {}
  ~FdConn() override { (void)Close(); }

  // Returns as soon as some bytes are there, often fewer than n. n must be above 0, because a
  // zero-length receive returns 0 and would be taken for the end of the stream.
  core::Result<size_t> Read(char* p, size_t n) override {
    if (fd_ < 0) return opError("read", core::ErrClosed());
    // Right after a request the answer is not there yet: wait first instead
    // of paying for a receive that can only say "try again".
    if (awaiting_reply_) {
      // Cleared before the wait, so after a timeout the next Read tries the receive directly.
      awaiting_reply_ = false;
      auto w = core::WaitFd(fd_, POLLIN, read_deadline_);
      if (!w) return timeoutOr("read", w.error());
    }
    for (;;) {
      ssize_t got = ::recv(fd_, p, n, 0);
      if (got > 0) return static_cast<size_t>(got);
      if (got == 0) return core::ErrEOF();
      // A signal interrupted the call before any data arrived, so it is simply repeated.
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return opErrno("read", errno);
      auto w = core::WaitFd(fd_, POLLIN, read_deadline_);
      if (!w) return timeoutOr("read", w.error());
    }
  }

  // Succeeds only once the kernel has taken all n bytes. After an error part of the data may
  // already be sent and the count is not reported, so the message cannot be resumed.
  core::Status Write(const char* p, size_t n) override {
    if (fd_ < 0) return opError("write", core::ErrClosed());
    while (n > 0) {
      // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE,
      // which by default ends the process; with it the call fails with EPIPE.
      ssize_t put = ::send(fd_, p, n, MSG_NOSIGNAL);
      if (put > 0) {
        p += put;
        n -= static_cast<size_t>(put);
        continue;
      }
      if (put < 0 && errno == EINTR) continue;
      if (put < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return opErrno("write", errno);
      auto w = core::WaitFd(fd_, POLLOUT, write_deadline_);
      if (!w) return timeoutOr("write", w.error());
    }
    awaiting_reply_ = true;
    return core::Ok();
  }

  core::Status Close() override {
    if (fd_ < 0) return core::Ok();
    int fd = fd_;
    // Cleared before closing, so a second Close or the destructor cannot close a descriptor number
    // the kernel has since given to something else.
    fd_ = -1;
    // On Linux the descriptor is released even when close reports EINTR, so this counts as closed
    // and is not retried.
    if (::close(fd) != 0 && errno != EINTR) return opErrno("close", errno);
    return core::Ok();
  }

  void SetReadDeadline(std::optional<SteadyTime> d) override { read_deadline_ = d; }
  void SetWriteDeadline(std::optional<SteadyTime> d) override { write_deadline_ = d; }
  int Fd() const override { return fd_; }

 private:
  std::string describe(std::string_view op) const {
    return core::Sprintf("%s %s->%s", op, local_, remote_);
  }
  core::Error opError(std::string_view op, const core::Error& e) const {
    return e.WrapAs(describe(op) + ": " + e.text());
  }
  core::Error opErrno(std::string_view op, int err) const {
    return core::ErrnoError(describe(op), err);
  }
  core::Error timeoutOr(std::string_view op, const core::Error& e) const {
    // Wraps the timeout error anew so callers can still test for it with Is, while the text names
    // the operation and both ends.
    if (e.Is(core::ErrTimeout())) return core::ErrTimeout().WrapAs(describe(op) + ": i/o timeout");
    return opError(op, e);
  }

  int fd_;
  std::string local_, remote_;
  // These are points in time, not lengths per call: the repeated waits of one Write share a single
  // limit, and it stays in force until it is set again.
  std::optional<SteadyTime> read_deadline_, write_deadline_;
  bool awaiting_reply_ = false;
};

std::string sockName(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return core::Sprintf("%s:%d", host, ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return core::Sprintf("[%s]:%d", host, ntohs(in6->sin6_port));
  }
  return "";
}

std::string localName(int fd) {
  // sockaddr_storage is large enough for either address family.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return sockName(reinterpret_cast<sockaddr*>(&ss));
}

// Waits for a non-blocking connect to finish, giving up when ctx ends. A
// context without a deadline is polled for cancellation a few times a second.
core::Status awaitConnect(int fd, const core::Context& ctx) {
  auto deadline = ctx.Deadline();
  for (;;) {
    if (ctx.IsDone()) return *ctx.Err();
    auto slice = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    // With a deadline 30 ms away the wait is 30 ms; with one 5 s away it is 100 ms, after which
    // the context is checked again.
    auto until = deadline ? std::min(*deadline, slice) : slice;
    auto w = core::WaitFd(fd, POLLOUT, until);
    if (!w) {
      if (w.error().Is(core::ErrTimeout())) {
        // A timeout may only mean that the slice ran out. The dial fails here only if the real
        // deadline has passed; otherwise the loop goes on.
        if (deadline && std::chrono::steady_clock::now() >= *deadline) {
          return core::ErrDeadlineExceeded().WrapAs("i/o timeout");
        }
        continue;
      }
      return w.error();
    }
    int err = 0;
    socklen_t len = sizeof err;
    // A writable socket shows that the connect has finished, not that it worked; SO_ERROR holds
    // the outcome.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return core::ErrnoError("connect", err);
    return core::Ok();
  }
}

int newSocket(int family) {
  // Setting both flags at creation leaves no moment in which another thread's fork and exec could
  // inherit the descriptor.
  return ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}

core::Result<NetConnPtr> dialUnix(const core::Context& ctx, std::string_view path) {
  auto fail = [&](const core::Error& e) {
    return e.WrapAs(core::Sprintf("dial unix %s: %s", path, e.text()));
  };
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // Requires one spare byte, so the zeroed structure leaves a terminating NUL after the path.
  if (path.size() >= sizeof sa.sun_path) return fail(core::Error("path too long"));
  std::memcpy(sa.sun_path, path.data(), path.size());
  int fd = newSocket(AF_UNIX);
  if (fd < 0) return fail(core::ErrnoError("socket", errno));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // errno is saved at once, as later calls may change it.
    int err = errno;
    core::Status st = err == EINPROGRESS || err == EAGAIN ? awaitConnect(fd, ctx)
                                                          : core::Status(core::ErrnoError("connect", err));
    if (!st) {
      ::close(fd);
      return fail(st.error());
    }
  }
  return NetConnPtr(new FdConn(fd, "@", std::string(path)));
}

// Splits "host:port" or "[v6]:port".
bool splitHostPort(std::string_view addr, std::string* host, std::string* port) {
  if (!addr.empty() && addr[0] == '[') {
    size_t close = addr.find(']');
    // The ']' must be followed by ':'. In "[::1]:5432" it is at index 4, so the host is the 3
    // characters from index 1 and the port starts at index 6.
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
      return false;
    }
    *host = std::string(addr.substr(1, close - 1));
    *port = std::string(addr.substr(close + 2));
    return true;
  }
  // For "db:5432" the last colon is also the only one. An empty host passes, as in ":5432".
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  if (addr.substr(0, colon).find(':') != std::string_view::npos) return false;  // bare IPv6
  *host = std::string(addr.substr(0, colon));
  *port = std::string(addr.substr(colon + 1));
  return true;
}

core::Result<NetConnPtr> dialTcp(const core::Context& ctx, std::string_view address) {
  auto fail = [&](const core::Error& e) {
    return e.WrapAs(core::Sprintf("dial tcp %s: %s", address, e.text()));
  };
  std::string host, port;
  if (!splitHostPort(address, &host, &port)) return fail(core::Error("missing port in address"));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* res = nullptr;
  // A null host without AI_PASSIVE resolves to the loopback address, so an empty host means this
  // machine.
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return fail(core::Error(core::Sprintf("lookup %s: %s", host, gai_strerror(rc))));
  // Frees the list on every way out; the addresses in it are read up to the return inside the
  // loop.
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(res, freeaddrinfo);
  core::Error last("no addresses");
  // Addresses are tried in the resolver's order and the first that connects wins. If none does,
  // the error of the last attempt is reported.
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = newSocket(ai->ai_family);
    if (fd < 0) {
      last = core::ErrnoError("socket", errno);
      continue;
    }
    core::Status st;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      int err = errno;
      st = err == EINPROGRESS ? awaitConnect(fd, ctx) : core::Status(core::ErrnoError("connect", err));
    }
    if (!st) {
      ::close(fd);
      last = st.error();
      // Once the context has ended, further addresses would only replace the error that matters.
      if (ctx.IsDone()) break;
      continue;
    }
    int one = 1;
    // Turns off Nagle's algorithm, which could hold back a small request until earlier data is
    // acknowledged.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    return NetConnPtr(new FdConn(fd, localName(fd), sockName(ai->ai_addr)));
  }
  return fail(last);
}

}  // namespace

core::Result<NetConnPtr> DialSocket(const core::Context& ctx, std::string_view network,
                                    std::string_view address) {
  if (network == "unix") return dialUnix(ctx, address);
  if (network == "tcp" || network == "tcp4" || network == "tcp6") return dialTcp(ctx, address);
  return core::Error(core::Sprintf("dial %s %s: unknown network %s", network, address, network));
}

NetConnPtr NewFdConn(int fd, std::string local, std::string remote) {
  int flags = fcntl(fd, F_GETFL);
  // The connection takes over the descriptor, which may still be blocking; a blocking receive
  // would ignore the read deadline. F_SETFL replaces the flags, so the existing ones are kept in
  // the new value.
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  return NetConnPtr(new FdConn(fd, std::move(local), std::move(remote)));
}

}  // namespace pq
