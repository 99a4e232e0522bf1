// npipe.h: local pipes between the agents of one host: a listener that
// accepts clients one after another, a dial with a time limit, and
// connections with read, write, close and deadlines. A pipe is a Unix-domain
// socket file named by a path in the run folder.
//
// Only processes of one user, and root's, may use a pipe: the socket's folder
// must belong to this process's user and is made private (0700) before the
// socket is bound, the socket file itself is 0700, and every accepted
// client's credentials (SO_PEERCRED) are checked, so another local user can
// neither connect nor, through a folder opened up by mistake, be served.
// Root passes every mode anyway, and the peer that watches the server's
// traffic needs root to capture it: refused, it could never deliver.
//
//   auto l = npipe::PipeListener::Listen(path);          // folder must exist
//   auto c = (*l)->Accept();                              // until a client or Close
//   auto d = npipe::DialTimeout(path, 100ms);             // the other end
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/netconn.h"
#include "core/result.h"
#include "xnet/base/socket.h"
#include "xnet/base/unix.h"

namespace npipe {

// "Invalid pipe address '<path>'.": a path that cannot name a pipe (empty,
// too long for a socket, a zero byte, a folder that does not exist).
const core::Error& ErrInvalidAddress();
// A client of another user; its connection was closed unanswered.
const core::Error& ErrPeerRefused();
// A socket folder that is not a folder of this process's user.
const core::Error& ErrUnsafeFolder();

// One end of a pipe (a dialled client or an accepted server end). Any task may
// Close it while another reads or writes; one task may read while another
// writes. Errors: the end of the stream is core::ErrEOF(); a passed deadline
// is "Pipe IO timed out waiting for '<path>'" (Is core::ErrTimeout()), at once
// when the deadline has already passed.
class PipeConn final : public core::NetConn {
 public:
  PipeConn(std::unique_ptr<xnet::base::SocketConn> conn, std::string addr);

  core::Result<size_t> Read(char* p, size_t n) override;
  core::Status Write(const char* p, size_t n) override;
  // Idempotent: a connection closed before releases nothing and says so with
  // no error.
  core::Status Close() override;
  void SetReadDeadline(std::optional<core::SteadyTime> deadline) override;
  void SetWriteDeadline(std::optional<core::SteadyTime> deadline) override;
  int Fd() const override { return conn_->Fd(); }
  // Both ends name the pipe by its path.
  std::string LocalAddr() const override { return addr_; }
  std::string RemoteAddr() const override { return addr_; }
  const std::string& Addr() const { return addr_; }

 private:
  core::Error mapError(const core::Error& err) const;

  std::unique_ptr<xnet::base::SocketConn> conn_;
  std::string addr_;
  std::atomic<bool> closed_{false};
};

struct ListenOptions {
  // The user whose processes may connect besides root's; absent: this
  // process's effective user.
  std::optional<uid_t> peer_uid;
  // Told about each refused client; the accept goes on waiting for the next.
  std::function<void(const core::Error&)> on_refused;
  // How often a waiting accept makes sure the pipe's file is still there. A
  // file removed while the pipe is served (a run folder cleaned under a
  // running agent, or removed whole) is made again, its folders too, as
  // MakeFolders makes them; without it no client could ever reach the pipe
  // again. A path someone else has taken is left alone.
  core::Duration file_check = std::chrono::seconds(10);
  // Told when the file was made again (no error), and when making it failed
  // (once, until it is made).
  std::function<void(const core::Status&)> on_remade;
};

class PipeListener {
 public:
  // Makes the folder holding `path` private (it must exist, be a real folder
  // and belong to this user), then creates the pipe. A socket file left by a
  // process that died is replaced; a live one is an error.
  static core::Result<std::unique_ptr<PipeListener>> Listen(const std::string& path,
                                                            ListenOptions opts = {});
  ~PipeListener();
  PipeListener(const PipeListener&) = delete;
  PipeListener& operator=(const PipeListener&) = delete;

  // Waits for the next client of the allowed user or of root. Close from
  // another task ends the wait with "Pipe has been closed." (Is
  // core::ErrClosed()); on a listener already closed it fails at once with
  // the invalid-argument error.
  core::Result<std::unique_ptr<PipeConn>> Accept();
  // Idempotent; removes the socket file.
  core::Status Close();
  const std::string& Addr() const { return addr_; }

 private:
  PipeListener(std::unique_ptr<xnet::base::UnixListener> l, std::string addr, ListenOptions opts,
               uid_t uid)
      : addr_(std::move(addr)), opts_(std::move(opts)), uid_(uid), l_(std::move(l)) {}

  // Makes the pipe's file again when nothing is left at its path.
  void remakeFile();

  std::string addr_;
  ListenOptions opts_;
  uid_t uid_;
  bool remake_failed_ = false;  // the accepting task's alone
  std::mutex mu_;
  bool closed_ = false;                              // guarded by mu_
  std::shared_ptr<xnet::base::UnixListener> l_;  // guarded by mu_
};

// Makes the folder of a pipe's path: the missing parents with mode 0755, the
// folder itself private to this user (0700). The modes are asked of mkdir
// itself: a parent made with the default mode would be group- or
// world-writable under a permissive umask, and then another user could move
// the pipe's folder aside and put their own in its place. Errors name the
// folder that could not be made.
core::Status MakeFolders(const std::string& dir);

// Connects to the pipe at `path`, trying again every 100 ms (the last try
// just before the limit) while nobody serves it yet or every slot is busy.
// When the limit passes: "Timed out waiting for pipe '<path>' to come
// available" (Is core::ErrTimeout()); a limit of 0 tries nothing. Other
// failures are returned at once.
core::Result<std::unique_ptr<PipeConn>> DialTimeout(const std::string& path, core::Duration limit);

}  // namespace npipe
