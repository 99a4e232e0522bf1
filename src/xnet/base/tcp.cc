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
#include <memory>
#include <vector>

#include "core/bounded.h"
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

// One system lookup. The resolver has no limit that the dial controls (a
// name server that turns the query over to TCP and then stalls holds
// getaddrinfo for ever), so it runs as a bounded call: the dial waits for the
// answer only until its deadline or its context ends, and an abandoned lookup
// finishes in the background, its answer dropped.
struct Answer {
  int rc = 0;
  int err = 0;  // errno, for EAI_SYSTEM
  struct Free {
    void operator()(addrinfo* a) const { freeaddrinfo(a); }
  };
  std::unique_ptr<addrinfo, Free> res;
};

Answer lookup(const std::string& host, const std::string& port, const addrinfo& hints) {
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  int err = errno;
  return Answer{rc, err, std::unique_ptr<addrinfo, Answer::Free>(res)};
}

// Abandoned lookups that still hang each hold a thread; past this many, new
// lookups fail at once instead of piling up more. Lookups in progress are
// shared by family, host and port: a dial of a name that is already being
// looked up waits for that lookup instead of starting another, so a name whose
// lookup hangs holds one thread however often it is dialled.
constexpr int kMaxLookups = 32;
core::BoundedCalls<Answer>& lookups() {
  // Never freed: it outlives every dial.
  static auto* calls = new core::BoundedCalls<Answer>("lookup", kMaxLookups);
  return *calls;
}

// The resolver's name for a failed lookup, kept as the error's code: a caller
// tells a host name that does not resolve from a failed connect by it.
std::string lookupCode(int rc) {
  switch (rc) {
    case EAI_NONAME: return "EAI_NONAME";
    case EAI_NODATA: return "EAI_NODATA";
    case EAI_AGAIN: return "EAI_AGAIN";
    case EAI_FAIL: return "EAI_FAIL";
    case EAI_ADDRFAMILY: return "EAI_ADDRFAMILY";
    case EAI_FAMILY: return "EAI_FAMILY";
    case EAI_MEMORY: return "EAI_MEMORY";
    case EAI_SYSTEM: return "EAI_SYSTEM";
    default: return "EAI_" + std::to_string(rc);
  }
}

core::Result<std::vector<Target>> resolve(std::string_view network, const std::string& host,
                                          const std::string& port,
                                          std::optional<core::SteadyTime> deadline,
                                          const core::Context* ctx) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = network == "tcp4" ? AF_INET : network == "tcp6" ? AF_INET6 : AF_UNSPEC;
  const bool numeric = host.empty() || ParseIP(host).has_value();
  if (numeric) hints.ai_flags |= AI_NUMERICHOST;
  auto lookupError = [&](const core::Error& kind, std::string_view why) {
    return kind.WrapAs("dial " + std::string(network) + ": lookup " + host + ": " + std::string(why));
  };
  std::shared_ptr<const Answer> answer;
  if (numeric) {
    // No resolver is asked: it cannot block.
    answer = std::make_shared<const Answer>(lookup(host, port, hints));
  } else {
    if (ctx != nullptr && ctx->IsDone()) return lookupError(core::ErrCanceled(), "operation was canceled");
    const std::string key = std::to_string(hints.ai_family) + " " + host + " " + port;
    auto call = lookups().RunShared(key, [hints, host, port] { return lookup(host, port, hints); },
                                    deadline, ctx);
    if (!call) {
      const core::Error& e = call.error();
      if (e.Is(core::ErrTimeout())) return lookupError(core::ErrTimeout(), "i/o timeout");
      if (e.Is(core::ErrCanceled())) return lookupError(core::ErrCanceled(), "operation was canceled");
      if (e.Is(core::ErrTooManyCalls())) {
        return core::Error("dial " + std::string(network) + ": lookup " + host + ": too many lookups in progress");
      }
      // No thread for the lookup (the thread or memory limit): kept as that
      // shortage, which callers that try again after one tell by its code.
      return e.WrapAs("dial " + std::string(network) + ": lookup " + host + ": " + e.text());
    }
    answer = std::move(*call);
  }
  int rc = answer->rc;
  if (rc != 0) {
    std::string why;
    if (rc == EAI_NONAME || rc == EAI_NODATA) {
      why = "no such host";
    } else if (rc == EAI_SERVICE) {
      return core::Error("dial " + std::string(network) + ": lookup port " + port + ": unknown port");
    } else if (rc == EAI_SYSTEM) {
      why = strerror(answer->err);
    } else {
      why = gai_strerror(rc);
    }
    return core::Error("dial " + std::string(network) + ": lookup " + host + ": " + why, lookupCode(rc));
  }
  std::vector<Target> out;
  for (const addrinfo* ai = answer->res.get(); ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    Target t;
    std::memcpy(&t.addr, ai->ai_addr, ai->ai_addrlen);
    t.len = ai->ai_addrlen;
    t.text = SockaddrText(&t.addr, t.len);
    bool dup = false;
    for (const auto& o : out) dup = dup || o.text == t.text;
    if (!dup) out.push_back(std::move(t));
  }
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
  // The limit covers the lookup as well as the connects.
  std::optional<core::SteadyTime> deadline = internal::DialDeadline(opts.ctx, opts.timeout);
  auto targets = resolve(network, hp->first, hp->second, deadline, opts.ctx);
  if (!targets) return targets.error();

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
