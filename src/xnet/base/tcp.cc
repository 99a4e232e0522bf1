// tcp.cc: TCP sockets with deadlines, and the plain dialer.
#include "xnet/base/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "core/fdwait.h"
#include "xnet/base/hostport.h"
#include "xnet/base/ip.h"

namespace xnet::base {
namespace {

using std::chrono::steady_clock;

int64_t toNanos(std::optional<core::SteadyTime> t) {
  if (!t) return INT64_MAX;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch()).count();
}

std::optional<core::SteadyTime> fromNanos(int64_t ns) {
  if (ns == INT64_MAX) return std::nullopt;
  return core::SteadyTime(std::chrono::nanoseconds(ns));
}

std::string sockName(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                : getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc != 0) return "";
  return SockaddrText(&ss, len);
}

// A context's latch wakes condition variables, not sockets, so a wait that a
// context may end is cut into slices of this length and the context checked
// between them. Only dials take a context; they are short and rare.
constexpr auto kContextSlice = std::chrono::milliseconds(100);

enum class WaitResult { kReady, kTimeout, kCanceled, kError };

WaitResult waitReady(int fd, short events, std::optional<core::SteadyTime> deadline,
                     const core::Context* ctx, int* err) {
  for (;;) {
    std::optional<core::SteadyTime> until = deadline;
    if (ctx != nullptr) {
      if (ctx->IsDone()) return WaitResult::kCanceled;
      auto slice = steady_clock::now() + kContextSlice;
      if (!until || slice < *until) until = slice;
    }
    auto r = core::WaitFd(fd, events, until);
    if (r) return WaitResult::kReady;
    if (!r.error().Is(core::ErrTimeout())) {
      *err = EIO;
      return WaitResult::kError;
    }
    if (deadline && steady_clock::now() >= *deadline) return WaitResult::kTimeout;
    if (ctx == nullptr) return WaitResult::kTimeout;
  }
}

struct Target {
  sockaddr_storage addr{};
  socklen_t len = 0;
  std::string text;
};

core::Result<std::vector<Target>> resolve(std::string_view network, const std::string& host,
                                          const std::string& port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = network == "tcp4" ? AF_INET : network == "tcp6" ? AF_INET6 : AF_UNSPEC;
  if (ParseIP(host)) hints.ai_flags |= AI_NUMERICHOST;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    std::string why;
    if (rc == EAI_NONAME || rc == EAI_NODATA) {
      why = "no such host";
    } else if (rc == EAI_SERVICE) {
      return core::Error("dial " + std::string(network) + ": lookup port " + port + ": unknown port");
    } else if (rc == EAI_SYSTEM) {
      why = strerror(errno);
    } else {
      why = gai_strerror(rc);
    }
    return core::Error("dial " + std::string(network) + ": lookup " + host + ": " + why);
  }
  std::vector<Target> out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    Target t;
    std::memcpy(&t.addr, ai->ai_addr, ai->ai_addrlen);
    t.len = ai->ai_addrlen;
    t.text = SockaddrText(&t.addr, t.len);
    bool dup = false;
    for (const auto& o : out) dup = dup || o.text == t.text;
    if (!dup) out.push_back(std::move(t));
  }
  freeaddrinfo(res);
  if (out.empty()) {
    return core::Error("dial " + std::string(network) + ": lookup " + host + ": no suitable address");
  }
  return out;
}

// One connect attempt: a socket on which a connect either completes before
// the deadline or is abandoned.
core::Result<int> connectOne(const Target& t, std::string_view network, std::string_view address,
                             std::optional<core::SteadyTime> deadline, const core::Context* ctx) {
  auto fail = [&](std::string_view what, int err) {
    std::string ctxt = "dial " + std::string(network) + " " + std::string(address);
    if (!what.empty()) ctxt += ": " + std::string(what);
    return core::ErrnoError(ctxt, err);
  };
  int fd = socket(t.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket", errno);
  int rc;
  do {
    rc = connect(fd, reinterpret_cast<const sockaddr*>(&t.addr), t.len);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 && errno != EINPROGRESS) {
    int e = errno;
    close(fd);
    return fail("connect", e);
  }
  if (rc != 0) {
    int err = 0;
    switch (waitReady(fd, POLLOUT, deadline, ctx, &err)) {
      case WaitResult::kReady:
        break;
      case WaitResult::kTimeout:
        close(fd);
        return core::ErrTimeout().WrapAs("dial " + std::string(network) + " " +
                                         std::string(address) + ": i/o timeout");
      case WaitResult::kCanceled:
        close(fd);
        return core::ErrCanceled().WrapAs("dial " + std::string(network) + " " +
                                          std::string(address) + ": operation was canceled");
      case WaitResult::kError:
        close(fd);
        return fail("poll", err);
    }
    int so_err = 0;
    socklen_t len = sizeof so_err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_err, &len) != 0) so_err = errno;
    if (so_err != 0) {
      close(fd);
      return fail("connect", so_err);
    }
  }
  return fd;
}

}  // namespace

std::string SockaddrText(const void* sa, size_t len) {
  const auto* s = static_cast<const sockaddr*>(sa);
  if (s->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    const auto* in = static_cast<const sockaddr_in*>(sa);
    IP ip = IP::FromBytes(reinterpret_cast<const uint8_t*>(&in->sin_addr), 4);
    return JoinHostPort(ip.String(), std::to_string(ntohs(in->sin_port)));
  }
  if (s->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    const auto* in6 = static_cast<const sockaddr_in6*>(sa);
    IP ip = IP::FromBytes(reinterpret_cast<const uint8_t*>(&in6->sin6_addr), 16);
    return JoinHostPort(ip.String(), std::to_string(ntohs(in6->sin6_port)));
  }
  return "";
}

TcpConn::TcpConn(int fd) : fd_(fd), local_(sockName(fd, false)), remote_(sockName(fd, true)) {}

TcpConn::~TcpConn() {
  if (!closed_ && fd_ >= 0) ::close(fd_);
}

bool TcpConn::acquire() {
  std::lock_guard lk(mu_);
  if (closed_) return false;
  ++users_;
  return true;
}

void TcpConn::release() {
  std::lock_guard lk(mu_);
  if (--users_ == 0 && closed_ && fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

core::Error TcpConn::opError(std::string_view op, int err) const {
  return core::ErrnoError(std::string(op) + " tcp " + local_ + "->" + remote_, err);
}

core::Error TcpConn::closedError(std::string_view op) const {
  return core::ErrClosed().WrapAs(std::string(op) + " tcp " + local_ + "->" + remote_ +
                                  ": use of closed network connection");
}

core::Error TcpConn::timeoutError(std::string_view op) const {
  return core::ErrTimeout().WrapAs(std::string(op) + " tcp " + local_ + "->" + remote_ +
                                   ": i/o timeout");
}

core::Result<size_t> TcpConn::Read(char* p, size_t n) {
  if (!acquire()) return closedError("read");
  struct Release {
    TcpConn* c;
    ~Release() { c->release(); }
  } rel{this};
  if (n == 0) return size_t{0};
  for (;;) {
    auto deadline = fromNanos(read_deadline_.load(std::memory_order_relaxed));
    if (deadline && steady_clock::now() >= *deadline) return timeoutError("read");
    ssize_t got = ::recv(fd_, p, n, 0);
    if (got > 0) return static_cast<size_t>(got);
    {
      std::lock_guard lk(mu_);
      if (closed_) return closedError("read");
    }
    if (got == 0) return core::ErrEOF();
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return opError("read", errno);
    auto w = core::WaitFd(fd_, POLLIN, deadline);
    if (!w && !w.error().Is(core::ErrTimeout())) return w.error();
  }
}

core::Status TcpConn::Write(const char* p, size_t n) {
  if (!acquire()) return closedError("write");
  struct Release {
    TcpConn* c;
    ~Release() { c->release(); }
  } rel{this};
  size_t done = 0;
  while (done < n) {
    auto deadline = fromNanos(write_deadline_.load(std::memory_order_relaxed));
    if (deadline && steady_clock::now() >= *deadline) return timeoutError("write");
    ssize_t put = ::send(fd_, p + done, n - done, MSG_NOSIGNAL);
    if (put > 0) {
      done += static_cast<size_t>(put);
      continue;
    }
    {
      std::lock_guard lk(mu_);
      if (closed_) return closedError("write");
    }
    if (put < 0 && errno == EINTR) continue;
    if (put < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return opError("write", errno);
    auto w = core::WaitFd(fd_, POLLOUT, deadline);
    if (!w && !w.error().Is(core::ErrTimeout())) return w.error();
  }
  return core::Ok();
}

core::Status TcpConn::Close() {
  std::lock_guard lk(mu_);
  if (closed_) return closedError("close");
  closed_ = true;
  if (fd_ < 0) return core::Ok();
  if (users_ > 0) {
    // Wakes the waiting Read or Write; the last of them closes the socket.
    ::shutdown(fd_, SHUT_RDWR);
    return core::Ok();
  }
  int rc = ::close(fd_);
  int e = errno;
  fd_ = -1;
  if (rc != 0 && e != EINTR) return opError("close", e);
  return core::Ok();
}

int TcpConn::ReleaseFd() {
  std::lock_guard lk(mu_);
  if (closed_ || users_ > 0) return -1;
  closed_ = true;
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void TcpConn::SetReadDeadline(std::optional<core::SteadyTime> deadline) {
  read_deadline_.store(toNanos(deadline), std::memory_order_relaxed);
}

void TcpConn::SetWriteDeadline(std::optional<core::SteadyTime> deadline) {
  write_deadline_.store(toNanos(deadline), std::memory_order_relaxed);
}

core::Status TcpConn::SetLinger(int seconds) {
  linger l{1, seconds};
  if (setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l) != 0) {
    return opError("setsockopt SO_LINGER", errno);
  }
  return core::Ok();
}

core::Status TcpConn::SetKeepAlive(core::Duration period) {
  int on = 1;
  if (setsockopt(fd_, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) {
    return opError("setsockopt SO_KEEPALIVE", errno);
  }
  auto secs = std::chrono::ceil<std::chrono::seconds>(period).count();
  int s = static_cast<int>(std::clamp<int64_t>(secs, 1, 32767));
  if (setsockopt(fd_, IPPROTO_TCP, TCP_KEEPIDLE, &s, sizeof s) != 0 ||
      setsockopt(fd_, IPPROTO_TCP, TCP_KEEPINTVL, &s, sizeof s) != 0) {
    return opError("setsockopt TCP_KEEPIDLE", errno);
  }
  return core::Ok();
}

core::Result<std::unique_ptr<TcpConn>> DialTCP(std::string_view network, std::string_view address,
                                               const DialOptions& opts) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return core::Error("dial " + std::string(network) + ": unknown network " + std::string(network));
  }
  auto hp = SplitHostPort(address);
  if (!hp) return hp.error().Wrap("dial " + std::string(network));
  auto targets = resolve(network, hp->first, hp->second);
  if (!targets) return targets.error();

  std::optional<core::SteadyTime> deadline;
  if (opts.timeout > core::Duration::zero()) deadline = steady_clock::now() + opts.timeout;
  if (opts.ctx != nullptr) {
    if (auto d = opts.ctx->Deadline(); d && (!deadline || *d < *deadline)) deadline = d;
  }
  std::optional<core::Error> first_err;
  for (size_t i = 0; i < targets->size(); ++i) {
    // Later addresses keep a share of the time, so one black-holed address
    // does not use up the whole limit.
    std::optional<core::SteadyTime> attempt = deadline;
    if (deadline) {
      auto left = *deadline - steady_clock::now();
      auto remaining = static_cast<int64_t>(targets->size() - i);
      auto share = left / remaining;
      if (share < std::chrono::seconds(2)) share = std::min<core::Duration>(left, std::chrono::seconds(2));
      attempt = steady_clock::now() + share;
    }
    auto fd = connectOne((*targets)[i], network, address, attempt, opts.ctx);
    if (!fd) {
      if (!first_err) first_err = fd.error();
      if (fd.error().Is(core::ErrCanceled())) break;
      if (deadline && steady_clock::now() >= *deadline) break;
      continue;
    }
    auto conn = std::make_unique<TcpConn>(*fd);
    if (opts.keep_alive > core::Duration::zero()) {
      if (auto st = conn->SetKeepAlive(opts.keep_alive); !st) return st.error();
    }
    return conn;
  }
  return *first_err;
}

core::Result<ConnPtr> TcpDialer::Dial(std::string_view network, std::string_view address) {
  auto c = DialTCP(network, address, DialOptions{timeout_, keep_alive_, nullptr});
  if (!c) return c.error();
  return ConnPtr(std::move(*c));
}

}  // namespace xnet::base
