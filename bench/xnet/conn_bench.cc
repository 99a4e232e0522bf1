// conn_bench.cc: what the read/write deadlines of a wrapped connection cost
// per small message, next to the plain socket (loopback echo round trips).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "log/log.h"
#include "xnet/base/tcp.h"
#include "xnet/dial.h"

namespace {

using namespace std::chrono_literals;

// An echo server on loopback for one connection.
struct Echo {
  Echo() {
    lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is left at zero, so the kernel picks a free one; getsockname then reads it back for
    // addr.
    bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(lfd, 1);
    socklen_t len = sizeof a;
    getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    // Started after listen, so a client may dial as soon as the constructor returns: the
    // connection waits in the backlog until accept takes it.
    t = std::thread([this] {
      int c = accept(lfd, nullptr, nullptr);
      char buf[256];
      for (ssize_t n; (n = read(c, buf, sizeof buf)) > 0;) (void)!write(c, buf, n);
      close(c);
    });
  }
  ~Echo() {
    t.join();
    close(lfd);
  }
  int lfd;
  std::string addr;
  std::thread t;
};

void roundTrips(benchmark::State& state, core::Duration rw) {
  logging::SetLevel(3);  // no per-connection DEBUG lines
  Echo echo;
  auto c = xnet::Dial(nullptr, "tcp", echo.addr, 5s, rw);
  if (!c) {
    state.SkipWithError(c.error().text().c_str());
    return;
  }
  // Always sent as 32 bytes by sizeof, padding included; a string length would stop at the NUL
  // after the Q.
  char msg[32] = "Q\0\0\0\x1dSELECT 1 -- short message";
  char buf[64];
  for (auto _ : state) {
    (void)(*c)->Write(msg, sizeof msg);
    size_t got = 0;
    // TCP keeps no message borders, so an echo may arrive as 20 bytes and then 12. Counting up to
    // the full size keeps leftovers out of the next round.
    while (got < sizeof msg) {
      auto r = (*c)->Read(buf, sizeof buf);
      if (!r) break;
      got += *r;
    }
  }
  (void)(*c)->Close();
}

void BM_PlainRoundTrip(benchmark::State& state) { roundTrips(state, 0s); }
// 80 seconds is far longer than a loopback round trip, so the cost measured is that of keeping
// deadlines, not of hitting them.
void BM_WrappedRoundTrip(benchmark::State& state) { roundTrips(state, 80s); }
BENCHMARK(BM_PlainRoundTrip);
BENCHMARK(BM_WrappedRoundTrip);

}  // namespace

BENCHMARK_MAIN();
