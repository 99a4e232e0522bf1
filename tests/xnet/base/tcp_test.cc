// tcp_test.cc: TCP connections and the plain dialer on loopback.
#include "xnet/base/tcp.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "testlib/wait/wait_until.h"

// A stalled name server, without one: this program's getaddrinfo holds the
// one name below for up to 5 s (as the system resolver does when a server
// turns a query over to TCP and then never answers) and hands every other
// name to the C library's.
namespace {
const char kStalledName[] = "stalled.rr-test.invalid";
std::mutex g_stall_mu;
std::condition_variable g_stall_cv;
bool g_stall_released = false;
std::atomic<int> g_stall_calls{0};
std::atomic<int> g_stall_returns{0};
}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** res) {
  if (node != nullptr && std::string_view(node) == kStalledName) {
    ++g_stall_calls;
    std::unique_lock lk(g_stall_mu);
    g_stall_cv.wait_for(lk, std::chrono::seconds(5), [] { return g_stall_released; });
    ++g_stall_returns;
    return EAI_AGAIN;
  }
  using Fn = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "getaddrinfo"));
  return real(node, service, hints, res);
}

namespace xnet::base {
namespace {

using namespace std::chrono_literals;

// A listening socket on 127.0.0.1 with a kernel-chosen port.
struct Listener {
  explicit Listener(int backlog = 16) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd, backlog), 0);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { close(fd); }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port); }
  int Accept() { return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }
  int fd;
  int port;
};

std::unique_ptr<TcpConn> mustDial(const std::string& addr) {
  auto c = DialTCP("tcp", addr, DialOptions{2s, 0s, nullptr});
  EXPECT_TRUE(c) << c.error().text();
  return std::move(*c);
}

TEST(TcpTest, ReadWriteEofAndAddresses) {
  Listener l;
  auto c = mustDial(l.addr());
  int peer = l.Accept();
  ASSERT_GE(peer, 0);
  EXPECT_EQ(c->RemoteAddr(), l.addr());
  EXPECT_TRUE(c->LocalAddr().starts_with("127.0.0.1:"));
  ASSERT_TRUE(c->Write("ping", 4));
  char buf[8];
  ASSERT_EQ(read(peer, buf, sizeof buf), 4);
  ASSERT_EQ(write(peer, "pong", 4), 4);
  auto r = c->Read(buf, sizeof buf);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::string(buf, *r), "pong");
  close(peer);
  auto eof = c->Read(buf, sizeof buf);
  ASSERT_FALSE(eof);
  EXPECT_TRUE(eof.error().Is(core::ErrEOF()));
}

TEST(TcpTest, ReadDeadlineIsATimeoutAndLeavesTheConnectionUsable) {
  Listener l;
  auto c = mustDial(l.addr());
  int peer = l.Accept();
  c->SetReadDeadline(std::chrono::steady_clock::now() + 100ms);
  char buf[4];
  auto r = c->Read(buf, sizeof buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(core::ErrTimeout()));
  EXPECT_NE(r.error().text().find("i/o timeout"), std::string::npos) << r.error().text();
  c->SetReadDeadline(std::nullopt);
  ASSERT_EQ(write(peer, "x", 1), 1);
  EXPECT_TRUE(c->Read(buf, sizeof buf));
  close(peer);
}

TEST(TcpTest, CloseFromAnotherTaskEndsAWaitingRead) {
  // Fault guarded: closing the descriptor under a thread that polls it could
  // hand the number to a new socket; Close must wake the reader instead.
  Listener l;
  auto c = mustDial(l.addr());
  int peer = l.Accept();
  std::thread closer([&] {
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(c->Close());
  });
  char buf[4];
  auto r = c->Read(buf, sizeof buf);
  closer.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(core::ErrClosed())) << r.error().text();
  auto again = c->Close();
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().text().find("use of closed network connection"), std::string::npos);
  close(peer);
}

TEST(TcpTest, ReleaseFdHandsOverTheSocket) {
  Listener l;
  auto c = mustDial(l.addr());
  int fd = c->ReleaseFd();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(c->ReleaseFd(), -1);
  c.reset();  // must not close the released socket
  EXPECT_EQ(write(fd, "x", 1), 1);
  close(fd);
}

TEST(TcpTest, DialErrors) {
  Listener l;
  std::string addr = l.addr();
  close(l.fd);
  l.fd = socket(AF_INET, SOCK_STREAM, 0);  // the port is now closed
  auto refused = DialTCP("tcp", addr, DialOptions{2s, 0s, nullptr});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text().rfind("dial tcp " + addr + ": connect: ", 0), 0u)
      << refused.error().text();

  auto bad_net = DialTCP("udp", addr, {});
  ASSERT_FALSE(bad_net);
  EXPECT_EQ(bad_net.error().text(), "dial udp: unknown network udp");

  auto no_port = DialTCP("tcp", "127.0.0.1", {});
  ASSERT_FALSE(no_port);
  EXPECT_EQ(no_port.error().text(), "dial tcp: address 127.0.0.1: missing port in address");

  // A port past 65535 is refused, not wrapped onto a listening port.
  Listener live;
  for (const std::string& port : {std::to_string(live.port + 65536), std::string("4294967296"),
                                  std::string("99999999999999999999")}) {
    auto wrapped = DialTCP("tcp", "127.0.0.1:" + port, DialOptions{2s, 0s, nullptr});
    ASSERT_FALSE(wrapped) << port;
    EXPECT_EQ(wrapped.error().text(), "dial tcp: address " + port + ": invalid port");
  }

  // A label over 63 bytes fails in the resolver itself: no query leaves the host.
  const std::string no_such_host = std::string(64, 'x') + ".invalid";
  auto no_host = DialTCP("tcp", no_such_host + ":80", {});
  ASSERT_FALSE(no_host);
  EXPECT_NE(no_host.error().text().find("lookup " + no_such_host), std::string::npos) << no_host.error().text();
}

// A listener whose accept queue is full drops further SYNs, so a connect to it
// hangs: a dial timeout that stays on loopback.
struct FullListener {
  FullListener() : l(0) {
    for (int i = 0; i < 8; ++i) {
      auto c = DialTCP("tcp", l.addr(), DialOptions{200ms, 0s, nullptr});
      if (!c) break;
      fill.push_back(std::move(*c));
    }
  }
  Listener l;
  std::vector<std::unique_ptr<TcpConn>> fill;
};

TEST(TcpTest, DialTimeoutAndCancel) {
  FullListener full;
  auto start = std::chrono::steady_clock::now();
  auto t = DialTCP("tcp", full.l.addr(), DialOptions{300ms, 0s, nullptr});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().Is(core::ErrTimeout())) << t.error().text();
  EXPECT_EQ(t.error().text(), "dial tcp " + full.l.addr() + ": i/o timeout");
  EXPECT_LT(took, 5s);

  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  auto c = DialTCP("tcp", full.l.addr(), DialOptions{30s, 0s, &ctx});
  canceller.join();
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(core::ErrCanceled())) << c.error().text();
}

TEST(TcpTest, TheDialLimitAndTheContextBoundTheNameLookup) {
  // Each run stalls afresh (the test may be repeated in one process): the
  // previous run waited for its lookup to return, so none is in flight.
  ASSERT_EQ(g_stall_calls.load(), g_stall_returns.load());
  {
    std::lock_guard lk(g_stall_mu);
    g_stall_released = false;
  }
  g_stall_calls = 0;
  g_stall_returns = 0;
  const std::string addr = std::string(kStalledName) + ":5432";
  const std::string timeout_text = "dial tcp: lookup " + std::string(kStalledName) + ": i/o timeout";
  struct Case {
    const char* what;
    core::Duration timeout;       // the dial's own limit
    core::Duration ctx_deadline;  // 0: none
    bool cancel;                  // the context is cancelled after 200 ms
    const core::Error& kind;
    std::string text;
  } cases[] = {
      {"dial limit", 300ms, 0s, false, core::ErrTimeout(), timeout_text},
      {"context deadline", 0s, 300ms, false, core::ErrTimeout(), timeout_text},
      {"cancelled context", 30s, 0s, true, core::ErrCanceled(),
       "dial tcp: lookup " + std::string(kStalledName) + ": operation was canceled"},
  };
  for (const auto& c : cases) {
    auto [ctx, cancel] = c.ctx_deadline > 0s ? core::WithTimeout(core::Context::Background(), c.ctx_deadline)
                                             : core::WithCancel(core::Context::Background());
    std::thread canceller([&, cancel = cancel] {
      if (!c.cancel) return;
      std::this_thread::sleep_for(200ms);
      cancel();
    });
    auto start = std::chrono::steady_clock::now();
    auto r = DialTCP("tcp", addr, DialOptions{c.timeout, 0s, &ctx});
    auto took = std::chrono::steady_clock::now() - start;
    canceller.join();
    cancel();
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().Is(c.kind)) << c.what << ": " << r.error().text();
    EXPECT_EQ(r.error().text(), c.text) << c.what;
    EXPECT_LT(took, 3s) << c.what;
  }
  // The dials of the stalled name waited for one lookup between them.
  EXPECT_EQ(g_stall_calls.load(), 1);
  {
    std::lock_guard lk(g_stall_mu);
    g_stall_released = true;
  }
  g_stall_cv.notify_all();
  // The abandoned lookup ends now; a lookup still in flight would hand its
  // failure to the next run's dials.
  EXPECT_TRUE(testlib::WaitUntil([] { return g_stall_returns.load() == g_stall_calls.load(); }));
  // A name that resolves still dials after the abandoned lookups.
  Listener l;
  auto ok = DialTCP("tcp", "localhost:" + std::to_string(l.port), DialOptions{2s, 0s, nullptr});
  EXPECT_TRUE(ok) << ok.error().text();
}

}  // namespace
}  // namespace xnet::base
