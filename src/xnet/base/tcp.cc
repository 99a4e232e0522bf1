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
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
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

// One system lookup, run on a thread of its own: the resolver has no limit
// that the dial controls (a name server that turns the query over to TCP and
// then stalls holds getaddrinfo for ever), so the caller waits for the answer
// only until its deadline or its context ends. An abandoned lookup finishes in
// the background and its answer is dropped.
struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int rc = 0;
  int err = 0;  // errno, for EAI_SYSTEM
  addrinfo* res = nullptr;
  ~Lookup() {
    if (res != nullptr) freeaddrinfo(res);
  }
};

// Abandoned lookups that still hang each hold a thread; past this many, new
// lookups fail at once instead of piling up more.
constexpr int kMaxLookups = 32;
std::atomic<int> g_lookups{0};

// Lookups in progress by family, host and port: a dial of a name that is
// already being looked up waits for that lookup instead of starting another,
// so a name whose lookup hangs holds one thread however often it is dialled.
std::mutex g_inflight_mu;
std::map<std::string, std::weak_ptr<Lookup>>& inflight() {
  static auto* m = new std::map<std::string, std::weak_ptr<Lookup>>();
  return *m;
}

// The wait for a lookup is cut into slices this long so a cancelled context
// is seen within one.
constexpr auto kLookupSlice = std::chrono::milliseconds(100);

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
  std::shared_ptr<Lookup> lk;
  auto run = [hints, host, port](Lookup& l) {
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
    int err = errno;
    std::lock_guard g(l.mu);
    l.rc = rc;
    l.err = err;
    l.res = res;
    l.done = true;
    l.cv.notify_all();
  };
  if (numeric) {
    lk = std::make_shared<Lookup>();
    run(*lk);  // no resolver is asked: it cannot block
  } else {
    if (ctx != nullptr && ctx->IsDone()) return lookupError(core::ErrCanceled(), "operation was canceled");
    const std::string key = std::to_string(hints.ai_family) + " " + host + " " + port;
    {
      std::lock_guard m(g_inflight_mu);
      auto it = inflight().find(key);
      if (it != inflight().end()) lk = it->second.lock();
      if (!lk) {
        if (g_lookups.fetch_add(1) >= kMaxLookups) {
          g_lookups.fetch_sub(1);
          return core::Error("dial " + std::string(network) + ": lookup " + host +
                             ": too many lookups in progress");
        }
        lk = std::make_shared<Lookup>();
        try {
          std::thread([lk, run, key] {
            run(*lk);
            {
              std::lock_guard m(g_inflight_mu);
              auto it = inflight().find(key);
              if (it != inflight().end() && it->second.lock() == lk) inflight().erase(it);
            }
            g_lookups.fetch_sub(1);
          }).detach();
        } catch (const std::system_error& e) {
          g_lookups.fetch_sub(1);
          return core::Error("dial " + std::string(network) + ": lookup " + host + ": " + e.what());
        }
        inflight()[key] = lk;
      }
    }
    std::unique_lock g(lk->mu);
    while (!lk->done) {
      // A context that ended at its deadline timed out; one that ended
      // earlier was cancelled.
      auto now = steady_clock::now();
      if (deadline && now >= *deadline) return lookupError(core::ErrTimeout(), "i/o timeout");
      if (ctx != nullptr && ctx->IsDone()) {
        auto why = ctx->Err();
        if (why && why->Is(core::ErrDeadlineExceeded())) return lookupError(core::ErrTimeout(), "i/o timeout");
        return lookupError(core::ErrCanceled(), "operation was canceled");
      }
      auto until = now + kLookupSlice;
      if (deadline && *deadline < until) until = *deadline;
      if (ctx == nullptr && !deadline) {
        lk->cv.wait(g, [&] { return lk->done; });
      } else {
        lk->cv.wait_until(g, until, [&] { return lk->done; });
      }
    }
  }
  std::lock_guard g(lk->mu);
  int rc = lk->rc;
  if (rc != 0) {
    std::string why;
    if (rc == EAI_NONAME || rc == EAI_NODATA) {
      why = "no such host";
    } else if (rc == EAI_SERVICE) {
      return core::Error("dial " + std::string(network) + ": lookup port " + port + ": unknown port");
    } else if (rc == EAI_SYSTEM) {
      why = strerror(lk->err);
    } else {
      why = gai_strerror(rc);
    }
    return core::Error("dial " + std::string(network) + ": lookup " + host + ": " + why, lookupCode(rc));
  }
  std::vector<Target> out;
  for (addrinfo* ai = lk->res; ai != nullptr; ai = ai->ai_next) {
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
