// npipe.cc: pipes over Unix-domain sockets, with the folder, file mode and
// peer-credential checks that keep them to one user.
#include "npipe/npipe.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>

#include "core/context.h"
#include "core/format.h"

namespace npipe {

const core::Error& ErrInvalidAddress() {
  static const core::Error e = core::Error::Sentinel("invalid pipe address");
  return e;
}
const core::Error& ErrPeerRefused() {
  static const core::Error e = core::Error::Sentinel("pipe client refused");
  return e;
}
const core::Error& ErrUnsafeFolder() {
  static const core::Error e = core::Error::Sentinel("pipe folder not private");
  return e;
}

namespace {

using namespace std::chrono_literals;

core::Error invalidAddress(const std::string& path) {
  return ErrInvalidAddress().WrapAs(core::Sprintf("Invalid pipe address '%s'.", path));
}

bool validPath(const std::string& path) {
  return !path.empty() && path.find('\0') == std::string::npos &&
         path.size() < sizeof(sockaddr_un{}.sun_path);
}

std::string folderOf(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  return dir.empty() ? "." : dir;
}

// Opens the folder without following a link, checks that it belongs to this
// user and takes every right of others away before the socket exists in it.
core::Status makePrivate(const std::string& dir, const std::string& path) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return invalidAddress(path);
    return core::ErrnoError(core::Sprintf("pipe folder %s", dir), errno);
  }
  struct stat st{};
  core::Status result;
  if (::fstat(fd, &st) != 0) {
    result = core::ErrnoError(core::Sprintf("pipe folder %s", dir), errno);
  } else if (st.st_uid != ::geteuid()) {
    result = ErrUnsafeFolder().WrapAs(core::Sprintf(
        "pipe folder %s belongs to uid %d, not to this user (uid %d)", dir, st.st_uid, ::geteuid()));
  } else if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
    result = core::ErrnoError(core::Sprintf("pipe folder %s: chmod", dir), errno);
  }
  ::close(fd);
  return result;
}

// The user of the process at the other end of a Unix-domain socket.
core::Result<uid_t> peerUid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return core::ErrnoError("getsockopt SO_PEERCRED", errno);
  }
  return cred.uid;
}

}  // namespace

PipeConn::PipeConn(std::unique_ptr<xnet::base::SocketConn> conn, std::string addr)
    : conn_(std::move(conn)), addr_(std::move(addr)) {}

core::Error PipeConn::mapError(const core::Error& err) const {
  if (err.Is(core::ErrTimeout())) {
    return err.WrapAs(core::Sprintf("Pipe IO timed out waiting for '%s'", addr_));
  }
  return err;
}

core::Result<size_t> PipeConn::Read(char* p, size_t n) {
  auto r = conn_->Read(p, n);
  if (!r) return mapError(r.error());
  return r;
}

core::Status PipeConn::Write(const char* p, size_t n) {
  auto st = conn_->Write(p, n);
  if (!st) return mapError(st.error());
  return st;
}

core::Status PipeConn::Close() {
  if (closed_.exchange(true)) return core::Ok();
  return conn_->Close();
}

void PipeConn::SetReadDeadline(std::optional<core::SteadyTime> deadline) {
  conn_->SetReadDeadline(deadline);
}

void PipeConn::SetWriteDeadline(std::optional<core::SteadyTime> deadline) {
  conn_->SetWriteDeadline(deadline);
}

namespace {

// The pipe's file in its private folder.
core::Result<std::unique_ptr<xnet::base::UnixListener>> bindPipe(const std::string& path) {
  if (auto st = makePrivate(folderOf(path), path); !st) return st.error();
  auto l = xnet::base::UnixListener::Listen(path);
  if (!l) {
    if (l.error().code() == "ENOENT" || l.error().code() == "ENOTDIR") return invalidAddress(path);
    return l.error();
  }
  // The folder already keeps others out; the file's own mode says the same
  // to anyone who looks. A failure here changes nothing that matters.
  (void)::chmod(path.c_str(), 0700);
  return l;
}

}  // namespace

core::Result<std::unique_ptr<PipeListener>> PipeListener::Listen(const std::string& path,
                                                                  ListenOptions opts) {
  if (!validPath(path)) return invalidAddress(path);
  auto l = bindPipe(path);
  if (!l) return l.error();
  uid_t uid = opts.peer_uid.value_or(::geteuid());
  return std::unique_ptr<PipeListener>(new PipeListener(std::move(*l), path, std::move(opts), uid));
}

PipeListener::~PipeListener() { (void)Close(); }

void PipeListener::remakeFile() {
  struct stat st{};
  // Whatever is at the path, ours or not, stays: only a path left empty is
  // taken again.
  if (::lstat(addr_.c_str(), &st) == 0 || errno != ENOENT) return;
  // The folder may have gone with the file, and the run folder with it (the
  // whole run folder removed): made again as at the start. A failure shows
  // as the bind's below.
  (void)MakeFolders(folderOf(addr_));
  auto fresh = bindPipe(addr_);
  if (!fresh) {
    if (!remake_failed_ && opts_.on_remade) opts_.on_remade(fresh.error());
    remake_failed_ = true;
    return;
  }
  std::shared_ptr<xnet::base::UnixListener> old;
  {
    std::lock_guard lk(mu_);
    if (closed_) {
      old = std::move(*fresh);  // closed meanwhile: it goes, file and all
    } else {
      old = std::exchange(l_, std::move(*fresh));
    }
  }
  // The old socket's file is gone: closing it removes nothing of the new one.
  (void)old->Close();
  remake_failed_ = false;
  if (opts_.on_remade) opts_.on_remade(core::Ok());
}

core::Result<std::unique_ptr<PipeConn>> PipeListener::Accept() {
  for (bool waited = false;; waited = true) {
    std::shared_ptr<xnet::base::UnixListener> l;
    {
      std::lock_guard lk(mu_);
      if (closed_) {
        // A Close between two waits (the file made again, a client turned
        // away) ends this accept as one during a wait does.
        if (waited) return core::ErrClosed().WrapAs("Pipe has been closed.");
        return core::ErrnoError(core::Sprintf("accept pipe '%s'", addr_), EINVAL);
      }
      l = l_;
    }
    auto c = l->AcceptUntil(std::chrono::steady_clock::now() + opts_.file_check);
    if (!c) {
      if (c.error().Is(core::ErrTimeout())) {
        remakeFile();
        continue;
      }
      if (c.error().Is(core::ErrClosed())) return core::ErrClosed().WrapAs("Pipe has been closed.");
      return c.error();
    }
    auto uid = peerUid((*c)->Fd());
    if (uid && (*uid == uid_ || *uid == 0)) return std::make_unique<PipeConn>(std::move(*c), addr_);
    core::Error refused =
        uid ? ErrPeerRefused().WrapAs(core::Sprintf("pipe '%s': client of uid %d refused", addr_, *uid))
            : uid.error().Wrap(core::Sprintf("pipe '%s': client refused", addr_));
    (void)(*c)->Close();
    if (opts_.on_refused) opts_.on_refused(refused);
  }
}

core::Status PipeListener::Close() {
  std::shared_ptr<xnet::base::UnixListener> l;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    l = l_;
  }
  return l->Close();
}

core::Status MakeFolders(const std::string& dir) {
  const std::filesystem::path folder(dir);
  const std::filesystem::path parent = folder.parent_path();
  if (!parent.empty()) {
    std::filesystem::path p;
    for (const auto& part : parent) {
      p /= part;
      struct stat st{};
      if (::stat(p.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) return core::ErrnoError(p.string(), ENOTDIR);
        continue;
      }
      if (errno != ENOENT) return core::ErrnoError(p.string(), errno);
      if (::mkdir(p.c_str(), 0755) != 0 && errno != EEXIST) return core::ErrnoError(p.string(), errno);
    }
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return core::ErrnoError(dir, errno);
  return core::Ok();
}

core::Result<std::unique_ptr<PipeConn>> DialTimeout(const std::string& path, core::Duration limit) {
  if (!validPath(path)) return invalidAddress(path);
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (auto now = std::chrono::steady_clock::now(); now < deadline;
       now = std::chrono::steady_clock::now()) {
    auto [ctx, cancel] = core::WithDeadline(core::Context::Background(), deadline);
    auto c = xnet::base::DialUnix(ctx, path);
    cancel();
    if (c) return std::make_unique<PipeConn>(std::move(*c), path);
    if (c.error().Is(core::ErrTimeout())) break;  // waited for a free slot until the limit
    const std::string& code = c.error().code();
    // Nobody serves the pipe yet (no file, or a file left without a server),
    // or every slot is busy: try again while there is time.
    if (code != "ENOENT" && code != "ECONNREFUSED" && code != "EAGAIN") return c.error();
    auto left = deadline - std::chrono::steady_clock::now();
    auto pause = left > 100ms ? core::Duration(100ms) : left - 1ms;
    if (pause > core::Duration::zero()) {
      (void)core::SleepFor(core::Context::Background(), pause);
    }
  }
  return core::ErrTimeout().WrapAs(
      core::Sprintf("Timed out waiting for pipe '%s' to come available", path));
}

}  // namespace npipe
