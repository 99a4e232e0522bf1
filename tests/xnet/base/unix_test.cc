// unix_test.cc: Unix-domain dial and listener on a socket file in a fresh
// temporary folder.
#include "xnet/base/unix.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

namespace xnet::base {
namespace {

struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/rr-unix-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf " + path).c_str()); }
  std::string path;
};

TEST(UnixTest, ListenAcceptDialRoundTrip) {
  TempDir dir;
  std::string path = dir.path + "/pipe.sock";
  auto l = UnixListener::Listen(path);
  ASSERT_TRUE(l) << l.error().text();
  auto c = DialUnix(core::Context::Background(), path);
  ASSERT_TRUE(c) << c.error().text();
  auto s = (*l)->Accept(core::Context::Background());
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ((*c)->RemoteAddr(), path);
  ASSERT_TRUE((*c)->Write("ping", 4));
  char buf[8];
  auto r = (*s)->Read(buf, sizeof buf);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::string(buf, *r), "ping");
  ASSERT_TRUE((*s)->Close());
  auto eof = (*c)->Read(buf, sizeof buf);
  ASSERT_FALSE(eof);
  EXPECT_TRUE(eof.error().Is(core::ErrEOF()));
  ASSERT_TRUE((*l)->Close());
  struct stat st{};
  EXPECT_NE(lstat(path.c_str(), &st), 0) << "the listener removes its socket file";
}

// A socket file left by a process that died must not block the next start;
// a live listener and a file that is no socket must never be replaced.
TEST(UnixTest, ListenReplacesOnlyADeadSocketFile) {
  TempDir dir;
  std::string path = dir.path + "/pipe.sock";
  {
    auto first = UnixListener::Listen(path);
    ASSERT_TRUE(first);
    auto second = UnixListener::Listen(path);
    ASSERT_FALSE(second) << "a live listener's path is taken";
    EXPECT_EQ(second.error().code(), "EADDRINUSE") << second.error().text();
  }
  {
    // A stale socket file: bound, then its socket closed without unlink.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    close(fd);
  }
  auto again = UnixListener::Listen(path);
  ASSERT_TRUE(again) << again.error().text();
  ASSERT_TRUE((*again)->Close());

  std::string plain = dir.path + "/notes.txt";
  std::ofstream(plain) << "keep me";
  auto refused = UnixListener::Listen(plain);
  ASSERT_FALSE(refused);
  std::ifstream in(plain);
  std::string kept;
  std::getline(in, kept);
  EXPECT_EQ(kept, "keep me");
}

// A listener whose file was removed while it ran, and another listener made
// at the path since: closing the first must leave the second's file alone,
// or the second can never be reached again. Nor is a file of another kind
// that took the path removed.
TEST(UnixTest, CloseRemovesOnlyItsOwnFile) {
  TempDir dir;
  std::string path = dir.path + "/pipe.sock";
  auto first = UnixListener::Listen(path);
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_EQ(::unlink(path.c_str()), 0);
  auto second = UnixListener::Listen(path);
  ASSERT_TRUE(second) << second.error().text();
  ASSERT_TRUE((*first)->Close());
  first->reset();  // the destructor must not remove it either
  auto c = DialUnix(core::Context::Background(), path);
  ASSERT_TRUE(c) << "the second listener's file is gone: " << c.error().text();
  ASSERT_TRUE((*second)->Close());
  struct stat st{};
  EXPECT_NE(::lstat(path.c_str(), &st), 0) << "its own file is removed";

  auto third = UnixListener::Listen(path);
  ASSERT_TRUE(third) << third.error().text();
  ASSERT_EQ(::unlink(path.c_str()), 0);
  std::ofstream(path) << "keep me";
  ASSERT_TRUE((*third)->Close());
  std::ifstream in(path);
  std::string kept;
  std::getline(in, kept);
  EXPECT_EQ(kept, "keep me");
}

// A listener that stopped accepting (a hung or stopped process still holding
// the path) with its backlog full: checking whether it still answers must
// not wait for room in that backlog, or the start-up hangs for good.
TEST(UnixTest, ListenDoesNotWaitOnAListenerWithAFullBacklog) {
  TempDir dir;
  std::string path = dir.path + "/pipe.sock";
  int hung = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(hung, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(hung, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(hung, 0), 0);
  std::vector<int> queued;
  for (int i = 0; i < 64; ++i) {
    int c = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(c, 0);
    if (connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ASSERT_EQ(errno, EAGAIN) << "the backlog fills";
      close(c);
      break;
    }
    queued.push_back(c);
  }

  auto result = std::async(std::launch::async, [&] { return UnixListener::Listen(path); });
  bool returned = result.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  close(hung);  // releases a waiting connect, so the task can end either way
  auto l = result.get();
  for (int c : queued) close(c);
  ASSERT_TRUE(returned) << "Listen waited for room in a live listener's backlog";
  ASSERT_FALSE(l) << "a live listener's path is taken";
  EXPECT_EQ(l.error().code(), "EADDRINUSE") << l.error().text();
}

TEST(UnixTest, AcceptEndsOnCancelAndOnCloseFromAnotherTask) {
  TempDir dir;
  auto l = UnixListener::Listen(dir.path + "/pipe.sock");
  ASSERT_TRUE(l);
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  cancel();
  auto a = (*l)->Accept(ctx);
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().Is(core::ErrCanceled())) << a.error().text();

  core::Result<std::unique_ptr<SocketConn>> waited = core::Error("not run");
  std::thread t([&] { waited = (*l)->Accept(core::Context::Background()); });
  ASSERT_TRUE((*l)->Close());
  t.join();
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().Is(core::ErrClosed())) << waited.error().text();
}

TEST(UnixTest, DialErrorsNameThePath) {
  TempDir dir;
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {dir.path + "/missing.sock", "dial unix " + dir.path + "/missing.sock: connect: "},
      {std::string(200, 'x'), "socket path too long"},
      {"", "empty socket path"},
  };
  for (const auto& c : cases) {
    auto d = DialUnix(core::Context::Background(), c.path);
    ASSERT_FALSE(d) << c.path;
    EXPECT_NE(d.error().text().find(c.want), std::string::npos) << d.error().text();
  }
  auto s = DialSocket(core::Context::Background(), "unix", dir.path + "/missing.sock");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().text().starts_with("dial unix ")) << s.error().text();
}

}  // namespace
}  // namespace xnet::base
