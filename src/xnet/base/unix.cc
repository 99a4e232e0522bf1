// unix.cc: Unix-domain dial and listener.
#include "xnet/base/unix.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace xnet::base {
namespace {

core::Result<sockaddr_un> unixAddr(std::string_view path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The kernel's limit; a longer path would be cut silently by a careless copy.
  if (path.empty() || path.size() >= sizeof sa.sun_path) {
    return core::Error(path.empty() ? "empty socket path" : "socket path too long");
  }
  std::memcpy(sa.sun_path, path.data(), path.size());
  return sa;
}

// How often a connect that found every backlog slot taken is tried again.
constexpr auto kBacklogRetry = std::chrono::milliseconds(10);

int newSocket() { return ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0); }

// Whether a server answers at the socket file. The connect does not block: a
// blocking one waits for room in the backlog of a server that has stopped
// accepting (hung or stopped, its queue full) for as long as it stays so,
// where a non-blocking one says EAGAIN at once, and that server is alive.
bool answers(const sockaddr_un& sa) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  int err = errno;
  ::close(fd);
  return rc == 0 || err == EAGAIN;
}

}  // namespace

core::Result<std::unique_ptr<SocketConn>> DialUnix(const core::Context& ctx, std::string_view path) {
  std::string head = "dial unix " + std::string(path);
  auto sa = unixAddr(path);
  if (!sa) return sa.error().WrapAs(head + ": " + sa.error().text());
  int fd = newSocket();
  if (fd < 0) return core::ErrnoError(head + ": socket", errno);
  int rc;
  for (;;) {
    do {
      rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&*sa), sizeof *sa);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0 || errno != EAGAIN) break;
    // A full backlog: wait for room, within the context. The socket gives no
    // sign of room in another socket's backlog (poll calls it writable at
    // once while it is still unconnected), so the connect is tried again.
    if (!core::SleepFor(ctx, kBacklogRetry)) {
      ::close(fd);
      auto err = ctx.Err();
      if (err && err->Is(core::ErrCanceled())) {
        return core::ErrCanceled().WrapAs(head + ": operation was canceled");
      }
      return core::ErrTimeout().WrapAs(head + ": i/o timeout");
    }
  }
  if (rc != 0 && errno != EINPROGRESS) {
    int e = errno;
    ::close(fd);
    return core::ErrnoError(head + ": connect", e);
  }
  if (rc != 0) {
    switch (internal::WaitReady(fd, POLLOUT, ctx.Deadline(), &ctx)) {
      case internal::WaitResult::kReady:
        break;
      case internal::WaitResult::kTimeout:
        ::close(fd);
        return core::ErrTimeout().WrapAs(head + ": i/o timeout");
      case internal::WaitResult::kCanceled:
        ::close(fd);
        return core::ErrCanceled().WrapAs(head + ": operation was canceled");
      case internal::WaitResult::kError:
        ::close(fd);
        return core::ErrnoError(head + ": poll", EIO);
    }
    int so_err = 0;
    socklen_t len = sizeof so_err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_err, &len) != 0) so_err = errno;
    if (so_err != 0) {
      ::close(fd);
      return core::ErrnoError(head + ": connect", so_err);
    }
  }
  return std::make_unique<SocketConn>(fd, "unix", "@", std::string(path));
}

core::Result<std::unique_ptr<UnixListener>> UnixListener::Listen(std::string path, int backlog) {
  std::string head = "listen unix " + path;
  auto sa = unixAddr(path);
  if (!sa) return sa.error().WrapAs(head + ": " + sa.error().text());
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) {
    // Only a socket file nobody answers on is ours to replace; anything else
    // at the path belongs to someone.
    if (!S_ISSOCK(st.st_mode) || answers(*sa)) return core::ErrnoError(head + ": bind", EADDRINUSE);
    ::unlink(path.c_str());
  }
  int fd = newSocket();
  if (fd < 0) return core::ErrnoError(head + ": socket", errno);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*sa), sizeof *sa) != 0) {
    int e = errno;
    ::close(fd);
    return core::ErrnoError(head + ": bind", e);
  }
  if (::listen(fd, backlog) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return core::ErrnoError(head + ": listen", e);
  }
  struct stat bound{};
  if (::lstat(path.c_str(), &bound) != 0) {
    int e = errno;
    ::close(fd);
    return core::ErrnoError(head + ": stat", e);
  }
  return std::unique_ptr<UnixListener>(new UnixListener(fd, std::move(path), bound.st_dev, bound.st_ino));
}

UnixListener::~UnixListener() { (void)Close(); }

core::Result<std::unique_ptr<SocketConn>> UnixListener::Accept(const core::Context& ctx) {
  // A listener waits for its peer for as long as the agent runs: watching a
  // context that can never end would wake it every slice for nothing. Close
  // still ends the wait (it shuts the socket down under the waiter).
  return accept(ctx.Deadline(), ctx.IsBackground() ? nullptr : &ctx);
}

core::Result<std::unique_ptr<SocketConn>> UnixListener::AcceptUntil(core::SteadyTime until) {
  return accept(until, nullptr);
}

core::Result<std::unique_ptr<SocketConn>> UnixListener::accept(std::optional<core::SteadyTime> until,
                                                               const core::Context* watch) {
  std::string head = "accept unix " + path_;
  auto closed = [&] { return core::ErrClosed().WrapAs(head + ": use of closed network connection"); };
  internal::SharedFdUse use(sock_);
  if (!use) return closed();
  const int fd = sock_.fd();
  for (;;) {
    if (sock_.Closed()) return closed();
    int conn = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (conn >= 0) return std::make_unique<SocketConn>(conn, "unix", path_, "@");
    int e = errno;
    if (e == EINTR || e == ECONNABORTED) continue;
    if (e != EAGAIN && e != EWOULDBLOCK) {
      if (sock_.Closed()) return closed();
      return core::ErrnoError(head, e);
    }
    switch (internal::WaitReady(fd, POLLIN, until, watch)) {
      case internal::WaitResult::kReady:
        continue;
      case internal::WaitResult::kTimeout:
        return core::ErrTimeout().WrapAs(head + ": i/o timeout");
      case internal::WaitResult::kCanceled:
        return core::ErrCanceled().WrapAs(head + ": operation was canceled");
      case internal::WaitResult::kError:
        return core::ErrnoError(head + ": poll", EIO);
    }
  }
}

core::Status UnixListener::Close() {
  // The file goes first, so no new client finds a listener about to vanish.
  std::call_once(unlinked_, [&] {
    struct stat st{};
    if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == dev_ &&
        st.st_ino == ino_) {
      ::unlink(path_.c_str());
    }
  });
  (void)sock_.Close();
  return core::Ok();
}

}  // namespace xnet::base
