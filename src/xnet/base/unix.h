// unix.h: Unix-domain stream sockets: the dial with a context, and a listener
// that accepts under a context and can be closed from another task. Local
// pipes between the agents of one host use them, in the run folder.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/context.h"
#include "core/result.h"
#include "xnet/base/socket.h"

namespace xnet::base {

// Connects to the socket file at `path` under ctx; while the server's backlog
// is full it keeps trying, until ctx ends. Errors read "dial unix PATH: ...";
// a passed context deadline Is core::ErrTimeout() and a cancelled context Is
// core::ErrCanceled().
core::Result<std::unique_ptr<SocketConn>> DialUnix(const core::Context& ctx, std::string_view path);

class UnixListener {
 public:
  // Binds a new socket file at `path` and listens. A socket file that no
  // server answers (left by a process that died) is removed first; a path
  // where a server answers, or that is no socket, is an error with the code
  // "EADDRINUSE".
  static core::Result<std::unique_ptr<UnixListener>> Listen(std::string path, int backlog = 16);
  // Closes and removes the socket file when Close did not.
  ~UnixListener();
  UnixListener(const UnixListener&) = delete;
  UnixListener& operator=(const UnixListener&) = delete;

  // Waits for one client. The context's deadline and cancellation end the
  // wait (errors that Are core::ErrTimeout() and core::ErrCanceled()); a
  // Close from another task ends it with an error that Is core::ErrClosed().
  core::Result<std::unique_ptr<SocketConn>> Accept(const core::Context& ctx);
  // Waits for one client until `until` (an error that Is core::ErrTimeout()
  // then) or a Close from another task. Unlike a context's deadline it costs
  // no wake-up before then.
  core::Result<std::unique_ptr<SocketConn>> AcceptUntil(core::SteadyTime until);
  // Idempotent; removes the socket file this listener created, when the
  // path still names it: a file removed and made again by someone else (as a
  // later listener at the same path) is theirs.
  core::Status Close();

  const std::string& Path() const { return path_; }
  int Fd() const { return sock_.fd(); }

 private:
  UnixListener(int fd, std::string path, dev_t dev, ino_t ino)
      : sock_(fd), path_(std::move(path)), dev_(dev), ino_(ino) {}

  core::Result<std::unique_ptr<SocketConn>> accept(std::optional<core::SteadyTime> until,
                                                    const core::Context* watch);

  internal::SharedFd sock_;
  std::string path_;
  // The socket file bind made, told apart from whatever takes its path later.
  dev_t dev_;
  ino_t ino_;
  std::once_flag unlinked_;
};

}  // namespace xnet::base
