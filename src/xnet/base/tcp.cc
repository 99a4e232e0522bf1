// tcp.cc: the TCP dial and the plain TCP dialer.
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
    int err = EIO;
    switch (internal::WaitReady(fd, POLLOUT, deadline, ctx)) {
      case internal::WaitResult::kReady:
        break;
      case internal::WaitResult::kTimeout:
        close(fd);
        return core::ErrTimeout().WrapAs("dial " + std::string(network) + " " +
                                         std::string(address) + ": i/o timeout");
      case internal::WaitResult::kCanceled:
        close(fd);
        return core::ErrCanceled().WrapAs("dial " + std::string(network) + " " +
                                          std::string(address) + ": operation was canceled");
      case internal::WaitResult::kError:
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

core::Result<std::unique_ptr<TcpConn>> DialTCP(std::string_view network, std::string_view address,
                                               const DialOptions& opts) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return core::Error("dial " + std::string(network) + ": unknown network " + std::string(network));
  }
  auto hp = SplitHostPort(address);
  if (!hp) return hp.error().Wrap("dial " + std::string(network));
  // The resolver reads a decimal service as a number and keeps its low 16
  // bits: port 70000 would reach port 4464 of the host.
  const std::string& port = hp->second;
  if (!port.empty() && port.find_first_not_of("0123456789") == std::string::npos && !ParsePort(port)) {
    return core::Error("dial " + std::string(network) + ": address " + port + ": invalid port");
  }
  auto targets = resolve(network, hp->first, hp->second);
  if (!targets) return targets.error();

  std::optional<core::SteadyTime> deadline = internal::DialDeadline(opts.ctx, opts.timeout);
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
    int one = 1;
    setsockopt(*fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto conn = std::make_unique<TcpConn>(*fd, "tcp");
    if (opts.keep_alive > core::Duration::zero()) {
      if (auto st = conn->SetKeepAlive(opts.keep_alive); !st) return st.error();
    } else if (opts.system_keep_alive) {
      setsockopt(*fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    }
    return conn;
  }
  return *first_err;
}

core::Result<ConnPtr> TcpDialer::DialContext(const core::Context& ctx, std::string_view network,
                                             std::string_view address) {
  DialOptions opts;
  opts.timeout = timeout_;
  opts.keep_alive = keep_alive_;
  opts.ctx = &ctx;
  auto c = DialTCP(network, address, opts);
  if (!c) return c.error();
  return ConnPtr(std::move(*c));
}

}  // namespace xnet::base
