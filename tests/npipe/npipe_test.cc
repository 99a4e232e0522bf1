// Pipes over Unix-domain sockets: the accept/dial contract, deadlines, the
// end of the stream on either side, and the checks that keep other users out.
#include "npipe/npipe.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "core/latch.h"
#include "core/task.h"
#include "testlib/netconn/read_n.h"
#include "testlib/tempdir/temp_dir.h"

namespace npipe {
namespace {

using namespace std::chrono_literals;

// A fresh private folder per test, removed afterwards.
struct Dir : testlib::TempDir {
  Dir() : TempDir("npipe-test") {}
};

std::unique_ptr<PipeListener> listen(const std::string& path, ListenOptions o = {}) {
  auto l = PipeListener::Listen(path, std::move(o));
  EXPECT_TRUE(l.ok()) << l.error().text();
  return l ? std::move(*l) : nullptr;
}

TEST(Pipe, DialBeforeAcceptThenBothWays) {
  Dir dir;
  auto l = listen(dir.Path("ipc"));
  // The pipe exists from Listen on: a client that comes before the first
  // Accept connects at once.
  auto client = DialTimeout(dir.Path("ipc"), 1s);
  ASSERT_TRUE(client.ok()) << client.error().text();
  auto server = l->Accept();
  ASSERT_TRUE(server.ok()) << server.error().text();

  ASSERT_TRUE((*client)->Write("ping", 4).ok());
  EXPECT_EQ(testlib::ReadN(**server, 4), "ping");
  ASSERT_TRUE((*server)->Write("pong!", 5).ok());
  EXPECT_EQ(testlib::ReadN(**client, 5), "pong!");
  EXPECT_EQ((*server)->LocalAddr(), dir.Path("ipc"));
  EXPECT_EQ((*server)->RemoteAddr(), dir.Path("ipc"));
}

TEST(Pipe, FolderAndSocketArePrivate) {
  Dir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  auto l = listen(dir.Path("ipc"));
  struct stat st{};
  ASSERT_EQ(::stat(dir.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u) << "the folder must be private before the socket exists";
  ASSERT_EQ(::stat(dir.Path("ipc").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
}

TEST(Pipe, InvalidAddresses) {
  Dir dir;
  for (const std::string& p : {std::string(), dir.Path(std::string(200, 'x')),
                               dir.Path("missing/ipc"), std::string("a\0b", 3)}) {
    auto l = PipeListener::Listen(p);
    ASSERT_FALSE(l.ok()) << p;
    EXPECT_TRUE(l.error().Is(ErrInvalidAddress())) << l.error().text();
    EXPECT_EQ(l.error().text(), "Invalid pipe address '" + p + "'.");
  }
  auto d = DialTimeout("", 10ms);
  ASSERT_FALSE(d.ok());
  EXPECT_TRUE(d.error().Is(ErrInvalidAddress()));
}

// Nobody serves the path: the dial tries until its limit and then says so
// with the time-out error; a limit that has passed tries nothing.
TEST(Pipe, DialTimeoutToAMissingPath) {
  Dir dir;
  for (core::Duration limit : {core::Duration(30ms), core::Duration(0)}) {
    auto d = DialTimeout(dir.Path("nobody"), limit);
    ASSERT_FALSE(d.ok());
    EXPECT_TRUE(d.error().Is(core::ErrTimeout())) << d.error().text();
    EXPECT_EQ(d.error().text(), "Timed out waiting for pipe '" + dir.Path("nobody") +
                                    "' to come available");
  }
}

// In a child process running as another user: connect to `path` and report
// 0 when the server ended the connection unanswered, 1 when connecting
// failed, 2 when the server left the connection open (served it).
int connectAs(uid_t uid, const std::string& path) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(3);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path.data(), path.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) ::_exit(1);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char b;
    ssize_t n = ::recv(fd, &b, 1, 0);
    ::_exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 2);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Close while an Accept waits ends it with "Pipe has been closed."; a second
// Close is harmless; a later Accept fails at once. A refused client proves
// that the Accept is inside its wait when Close comes.
TEST(Pipe, CloseDuringPendingAccept) {
  Dir dir;
  core::Latch refused;
  std::string refusal;
  ListenOptions o;
  o.peer_uid = ::geteuid() + 4242;  // nobody this test runs as
  o.on_refused = [&](const core::Error& e) {
    refusal = e.text();
    refused.Set();
  };
  auto l = listen(dir.Path("ipc"), o);
  std::optional<core::Error> accept_err;
  core::Task t = core::StartTask("accept", [&] {
    auto c = l->Accept();
    if (!c) accept_err = c.error();
  });
  if (::geteuid() == 0) {
    // Root is always let in: the refused client has to be another user.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(dir.Path("ipc").c_str(), 0777), 0);
    EXPECT_EQ(connectAs(65534, dir.Path("ipc")), 0) << "the client must be refused";
  } else {
    auto client = DialTimeout(dir.Path("ipc"), 1s);
    ASSERT_TRUE(client.ok());
    // The refused client finds its connection closed unanswered.
    char b;
    auto r = (*client)->Read(&b, 1);
    EXPECT_FALSE(r.ok());
  }
  refused.Wait();
  EXPECT_NE(refusal.find("refused"), std::string::npos) << refusal;

  ASSERT_TRUE(l->Close().ok());
  t.Join();
  ASSERT_TRUE(accept_err.has_value());
  EXPECT_EQ(accept_err->text(), "Pipe has been closed.");
  EXPECT_TRUE(accept_err->Is(core::ErrClosed()));
  EXPECT_TRUE(l->Close().ok()) << "a second Close is harmless";
  auto again = l->Accept();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().code(), "EINVAL");
}

TEST(Pipe, EndOfStreamOnEitherSide) {
  Dir dir;
  auto l = listen(dir.Path("ipc"));
  auto client = DialTimeout(dir.Path("ipc"), 1s);
  ASSERT_TRUE(client.ok());
  auto server = l->Accept();
  ASSERT_TRUE(server.ok());

  // Read after the peer closed: the end of the stream, "EOF".
  ASSERT_TRUE((*client)->Close().ok());
  EXPECT_TRUE((*client)->Close().ok()) << "closing twice has no further effect";
  char b;
  auto r = (*server)->Read(&b, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(core::ErrEOF()));
  EXPECT_EQ(r.error().text(), "EOF");

  // Write after the peer closed: an error, not SIGPIPE (which would end this
  // test program).
  core::Status st;
  std::string chunk(64 << 10, 'x');
  for (int i = 0; i < 64 && st.ok(); ++i) st = (*server)->Write(chunk.data(), chunk.size());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code(), "EPIPE") << st.error().text();
}

// A deadline that has already passed fails at once, even with bytes waiting;
// a later one waits and gives the pipe's time-out error.
TEST(Pipe, Deadlines) {
  Dir dir;
  auto l = listen(dir.Path("ipc"));
  auto client = DialTimeout(dir.Path("ipc"), 1s);
  ASSERT_TRUE(client.ok());
  auto server = l->Accept();
  ASSERT_TRUE(server.ok());
  ASSERT_TRUE((*client)->Write("x", 1).ok());

  (*server)->SetReadDeadline(std::chrono::steady_clock::now() - 1s);
  char b;
  auto r = (*server)->Read(&b, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(core::ErrTimeout()));
  EXPECT_EQ(r.error().text(), "Pipe IO timed out waiting for '" + dir.Path("ipc") + "'");

  (*server)->SetReadDeadline(std::nullopt);
  ASSERT_TRUE((*server)->Read(&b, 1).ok());
  EXPECT_EQ(b, 'x');

  (*client)->SetWriteDeadline(std::chrono::steady_clock::now() - 1ms);
  auto w = (*client)->Write("y", 1);
  ASSERT_FALSE(w.ok());
  EXPECT_TRUE(w.error().Is(core::ErrTimeout()));
}

// Close from another task ends a read that waits.
TEST(Pipe, CloseEndsAWaitingRead) {
  Dir dir;
  auto l = listen(dir.Path("ipc"));
  auto client = DialTimeout(dir.Path("ipc"), 1s);
  ASSERT_TRUE(client.ok());
  auto server = l->Accept();
  ASSERT_TRUE(server.ok());
  std::optional<core::Error> err;
  core::Task t = core::StartTask("reader", [&] {
    char b;
    auto r = (*server)->Read(&b, 1);
    if (!r) err = r.error();
  });
  ASSERT_TRUE((*server)->Close().ok());
  t.Join();
  ASSERT_TRUE(err.has_value());
}

// The pipe's file removed while a client is awaited (alone, with its
// folder, or with the run folder that holds that): the waiting accept makes
// it again, its folders too, and the next client gets through. A path
// someone else has taken meanwhile stays theirs.
TEST(Pipe, RemovedFileIsMadeAgain) {
  enum Gone { kFile, kFolder, kRunFolder };
  struct Case {
    const char* name;
    Gone gone;
  } cases[] = {{"file", kFile}, {"folder", kFolder}, {"run folder", kRunFolder}};
  for (const auto& k : cases) {
    Dir dir;
    const std::string run = dir.Path("run");
    const std::string folder = run + "/agent_42";
    const std::string path = folder + "/ipc";
    ASSERT_EQ(::mkdir(run.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    std::vector<core::Status> told;
    std::mutex mu;
    ListenOptions o;
    o.file_check = 10ms;
    o.on_remade = [&](const core::Status& st) {
      std::lock_guard lk(mu);
      told.push_back(st);
    };
    auto l = listen(path, o);
    ASSERT_TRUE(l);
    std::error_code ec;
    switch (k.gone) {
      case kFile:
        std::filesystem::remove(path, ec);
        break;
      case kFolder:
        std::filesystem::remove_all(folder, ec);
        break;
      case kRunFolder:
        std::filesystem::remove_all(run, ec);
        break;
    }
    ASSERT_FALSE(ec) << k.name;
    std::unique_ptr<PipeConn> server;
    core::Task t = core::StartTask("accept", [&] {
      auto c = l->Accept();
      if (c) server = std::move(*c);
    });
    auto client = DialTimeout(path, 10s);
    if (!client.ok()) (void)l->Close();  // ends the accept: a failure, not a hang
    t.Join();
    ASSERT_TRUE(client.ok()) << k.name << ": " << client.error().text();
    ASSERT_TRUE(server) << k.name;
    ASSERT_TRUE((*client)->Write("x", 1).ok());
    EXPECT_EQ(testlib::ReadN(*server, 1), "x") << k.name;
    struct stat st{};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << k.name;
    ASSERT_EQ(::stat(run.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 022, 0u) << k.name << ": others may write the run folder";
    {
      std::lock_guard lk(mu);
      ASSERT_EQ(told.size(), 1u) << k.name;
      EXPECT_TRUE(told[0].ok()) << k.name;
    }
    ASSERT_TRUE(l->Close().ok());
    EXPECT_NE(::lstat(path.c_str(), &st), 0) << k.name << ": the file made again goes at Close";
  }

  Dir dir;
  const std::string path = dir.Path("ipc");
  ListenOptions o;
  o.file_check = 10ms;
  bool told = false;
  o.on_remade = [&](const core::Status&) { told = true; };
  auto l = listen(path, o);
  ASSERT_TRUE(l);
  ASSERT_EQ(::unlink(path.c_str()), 0);
  std::ofstream(path) << "keep me";
  core::Task t = core::StartTask("accept", [&] { (void)l->Accept(); });
  // Long enough for many checks; the outcome does not depend on how many ran.
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(l->Close().ok());
  t.Join();
  EXPECT_FALSE(told);
  std::ifstream in(path);
  std::string kept;
  std::getline(in, kept);
  EXPECT_EQ(kept, "keep me");
}

// A Close that comes while the waiting accept is between two waits (making
// the pipe's file again, or turning a client away) still ends that accept
// with "Pipe has been closed.": only an Accept called on a listener already
// closed fails with the invalid-argument error. The hooks, run by the
// accepting task at those points, stand in for another task's Close.
TEST(Pipe, CloseBetweenTwoWaitsEndsTheAcceptAsClosed) {
  for (const bool refusal : {false, true}) {
    SCOPED_TRACE(refusal ? "a client turned away" : "the file made again");
    Dir dir;
    const std::string path = dir.Path("ipc");
    PipeListener* self = nullptr;
    ListenOptions o;
    if (refusal) {
      o.peer_uid = ::geteuid() + 4242;  // nobody this test runs as
      o.on_refused = [&](const core::Error&) { (void)self->Close(); };
    } else {
      o.file_check = 10ms;
      o.on_remade = [&](const core::Status&) { (void)self->Close(); };
    }
    auto l = listen(path, o);
    ASSERT_TRUE(l);
    self = l.get();
    if (!refusal) {
      ASSERT_EQ(::unlink(path.c_str()), 0);
    }
    std::optional<core::Error> accept_err;
    core::Task t = core::StartTask("accept", [&] {
      auto c = l->Accept();
      if (!c) accept_err = c.error();
    });
    if (refusal && ::geteuid() == 0) {
      // Root is always let in: the refused client has to be another user.
      ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
      ASSERT_EQ(::chmod(path.c_str(), 0777), 0);
      EXPECT_EQ(connectAs(65534, path), 0) << "the client must be refused";
    } else if (refusal) {
      auto client = DialTimeout(path, 10s);
      ASSERT_TRUE(client.ok()) << client.error().text();
    }
    t.Join();
    ASSERT_TRUE(accept_err.has_value());
    EXPECT_TRUE(accept_err->Is(core::ErrClosed())) << accept_err->text();
    EXPECT_EQ(accept_err->text(), "Pipe has been closed.");
  }
}

// Every slot busy (the listener's backlog full): the dial waits for room
// within its limit and then fails with the timeout error; it never hands out
// a socket that is not connected. Room made while it waits lets it connect,
// and that connection carries bytes.
TEST(Pipe, DialWaitsForAFreeSlot) {
  Dir dir;
  auto l = listen(dir.Path("ipc"));
  // Fill the backlog with clients that are not accepted yet.
  std::vector<int> queued;
  for (int i = 0; i < 1024; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, dir.Path("ipc").data(), dir.Path("ipc").size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ASSERT_EQ(errno, EAGAIN);
      ::close(fd);
      break;
    }
    queued.push_back(fd);
  }
  ASSERT_FALSE(queued.empty());
  ASSERT_LT(queued.size(), 1024u);

  auto busy = DialTimeout(dir.Path("ipc"), 300ms);
  ASSERT_FALSE(busy.ok()) << "a full backlog must not give a connection";
  EXPECT_TRUE(busy.error().Is(core::ErrTimeout())) << busy.error().text();

  std::optional<core::Result<std::unique_ptr<PipeConn>>> late;
  core::Task t = core::StartTask("dial", [&] { late = DialTimeout(dir.Path("ipc"), 5s); });
  std::this_thread::sleep_for(200ms);
  // Serve the queued clients: each accept makes room for the waiting dial.
  std::vector<std::unique_ptr<PipeConn>> served;
  for (size_t i = 0; i <= queued.size(); ++i) {
    auto s = l->Accept();
    ASSERT_TRUE(s.ok()) << s.error().text();
    served.push_back(std::move(*s));
  }
  t.Join();
  for (int fd : queued) ::close(fd);
  ASSERT_TRUE(late->ok()) << late->error().text();
  ASSERT_TRUE((**late)->Write("hi", 2).ok());
  EXPECT_EQ(testlib::ReadN(*served.back(), 2), "hi");
}

// A folder of another user is never made a pipe's home.
TEST(Pipe, ForeignFolderRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
  Dir dir;
  std::string sub = dir.Path("theirs");
  ASSERT_EQ(::mkdir(sub.c_str(), 0777), 0);
  ASSERT_EQ(::chown(sub.c_str(), 65534, 65534), 0);
  auto l = PipeListener::Listen(sub + "/ipc");
  ASSERT_FALSE(l.ok());
  EXPECT_TRUE(l.error().Is(ErrUnsafeFolder())) << l.error().text();
}

// A peer of another user: kept out by the folder's mode, and refused by its
// credentials when the folder has been opened up by mistake.
TEST(Pipe, PeerOfAnotherUserRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  Dir dir;
  std::string path = dir.Path("ipc");
  std::vector<std::string> refusals;
  core::Latch refused;
  ListenOptions o;
  o.on_refused = [&](const core::Error& e) {
    refusals.push_back(e.text());
    refused.Set();
  };
  auto l = listen(path, o);
  core::Task t = core::StartTask("accept", [&] { (void)l->Accept(); });

  EXPECT_EQ(connectAs(65534, path), 1) << "the private folder must keep the client out";

  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0777), 0);
  EXPECT_EQ(connectAs(65534, path), 0) << "the client must be refused by its credentials";
  refused.Wait();
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_NE(refusals[0].find("uid 65534"), std::string::npos) << refusals[0];
  (void)l->Close();
  t.Join();
}

// The peer that watches the server's traffic runs as root while the agent
// may run as an ordinary account: root passes the folder's mode anyway, and
// refusing it by its credentials left the agent with no samples at all.
TEST(Pipe, PeerOfRootAdmitted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to be the client of another user's pipe";
  Dir dir;
  ListenOptions o;
  o.peer_uid = 65534;  // the agent's own account, not root
  core::Latch decided;  // the client was served or refused
  std::vector<std::string> refusals;
  o.on_refused = [&](const core::Error& e) {
    refusals.push_back(e.text());
    decided.Set();
  };
  auto l = listen(dir.Path("ipc"), o);
  std::optional<core::Result<std::unique_ptr<PipeConn>>> server;
  core::Task t = core::StartTask("accept", [&] {
    server = l->Accept();
    decided.Set();
  });
  auto client = DialTimeout(dir.Path("ipc"), 1s);  // this test runs as root
  ASSERT_TRUE(client.ok()) << client.error().text();
  decided.Wait();
  (void)l->Close();  // ends the wait for a next client after a refusal
  t.Join();
  ASSERT_TRUE(refusals.empty()) << refusals[0];
  ASSERT_TRUE(server.has_value() && server->ok());
  ASSERT_TRUE((*client)->Write("hi", 2).ok());
  EXPECT_EQ(testlib::ReadN(***server, 2), "hi");
}

}  // namespace
}  // namespace npipe
