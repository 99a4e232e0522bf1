// loopback.h: test helpers: a loopback listener whose one-connection server
// runs a script on a thread, and exact reads and writes on raw sockets.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "testlib/fixture/fixture.h"

namespace xnet::testutil {

inline std::string ReadExact(int fd, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, out.data() + got, n - got);
    if (r <= 0) {
      out.resize(got);
      return out;
    }
    got += static_cast<size_t>(r);
  }
  return out;
}

inline void WriteAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t w = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (w <= 0) return;
    done += static_cast<size_t>(w);
  }
}

// Reads and drops whatever the peer sends until it hangs up: a server that
// never answers. It holds for as long as the client waits, however slowly the
// client's timer fires on a loaded machine; 10 s of silence ends it, so a client
// that never hangs up cannot hang the test.
inline void HoldUntilHangUp(int fd) {
  char buf[256];
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 10'000) == 1 && ::read(fd, buf, sizeof buf) > 0) {
  }
}

// A listening socket on 127.0.0.1 at a port the kernel picks, stored in
// *port.
inline int ListenOnLoopback(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 16);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// Listens on 127.0.0.1; Serve runs `script` on the next accepted connection,
// on its own thread, then closes that connection.
class ScriptServer {
 public:
  ScriptServer() { fd_ = ListenOnLoopback(&port_); }
  ~ScriptServer() {
    Join();
    ::close(fd_);
  }
  void Serve(std::function<void(int)> script) {
    Join();
    thread_ = std::thread([this, script = std::move(script)] {
      // A test that fails before connecting must not hang on this accept.
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10'000) != 1) return;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      script(c);
      ::close(c);
    });
  }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  int port_;
  std::thread thread_;
};

// The value of an environment variable of the test fixture, or empty.
using ::testlib::FixtureEnv;
using ::testlib::RequireFixture;

}  // namespace xnet::testutil

// Skips (or, with RR_REQUIRE_FIXTURE=1, fails) a test whose fixture variable is unset.
#define XNET_NEED_FIXTURE(var) RR_NEED_FIXTURE(var)
