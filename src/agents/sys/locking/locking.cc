// locking.cc: the process lock file.
#include "agents/sys/locking/locking.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "core/format.h"
#include "core/readfile.h"
#include "log/log.h"

namespace agents::sys::locking {
namespace {

// The handles of the locks taken; never closed, since closing would unlock.
std::mutex g_mu;
std::vector<int> g_held;  // guarded by g_mu

// mkdir -p with mode 0755 for the missing components.
core::Status makeDirs(const std::string& path) {
  if (path.empty()) return core::Ok();
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return core::Ok();
    return core::ErrnoError("mkdir " + path, ENOTDIR);
  }
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto s = makeDirs(path.substr(0, slash)); !s) return s;
  }
  if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
    return core::ErrnoError("mkdir " + path, errno);
  }
  return core::Ok();
}

}  // namespace

const core::Error& ErrLocked() {
  static const core::Error e = core::Error::Sentinel("Cannot lock file");
  return e;
}

core::Status LockFile_NoBlock(int fd) {
  // The whole file stands for the first 2^32 bytes that other builds of the
  // agent lock: the lock is on the file, not on its contents.
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) return core::Ok();
  int err = errno;
  if (err == EWOULDBLOCK) return ErrLocked();
  return core::ErrnoError("lock file", err);
}

core::Status LockProcess(std::string_view folder, std::string_view name) {
  std::string dir(folder);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (auto s = makeDirs(dir); !s) {
    logging::Fatalf("error creating locking directory (%s): %s", folder, s.error());
  }
  std::string path = dir.empty() ? std::string(name) : dir + "/" + std::string(name);
  // The default folder sits in a world-writable one (/var/lock), so whoever
  // made it first may have put a link or a FIFO at the file's name: a link
  // would have the agent create a file wherever it points, with the agent's
  // rights, and a FIFO would hold the start-up in open for good. Only a
  // regular file reached without a link is the lock file.
  auto opened = core::OpenPlainFile(path, O_RDONLY | O_CREAT | O_NOFOLLOW, 0400);
  if (!opened) return opened.error();
  const int fd = *opened;
  if (auto s = LockFile_NoBlock(fd); !s) {
    close(fd);
    return s;
  }
  std::lock_guard lk(g_mu);
  g_held.push_back(fd);
  return core::Ok();
}

}  // namespace agents::sys::locking
