// appendfile.cc: whole-record appends.
#include "core/appendfile.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

#include "core/error.h"

namespace core {

Result<size_t> AppendWhole(int fd, std::string_view data, const std::string& name) {
  size_t done = 0;
  off_t start = -1;       // where the record began; -1 when unknown
  bool together = true;   // every piece landed right after the one before
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      struct stat st {};
      if (done > 0 && together && start >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
          st.st_size == start + static_cast<off_t>(done)) {
        (void)::ftruncate(fd, start);
      }
      return ErrnoError("write " + name, err);
    }
    done += static_cast<size_t>(n);
    // With O_APPEND the offset is the end of what this write put there.
    off_t end = ::lseek(fd, 0, SEEK_CUR);
    if (end < 0) {
      together = false;
    } else if (start < 0 && together) {
      start = end - static_cast<off_t>(done);
    } else if (end != start + static_cast<off_t>(done)) {
      together = false;
    }
  }
  return done;
}

int OpenForReading(int fd) {
  return ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
}

namespace {

// Links followed at most from a path to its file: the kernel's own limit for
// one path lookup, so a chain an open followed is never too long.
constexpr int kMaxLinkHops = 40;

std::string folderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

namespace {

// Where following a path's links ends: at the first link that is another
// user's (`theirs`), at one of the kernel's process links (`process`), or
// at the node that is no link (`at`, `sb`). `ok` is false when the walk
// could not be finished.
struct linkWalk {
  bool ok = false;
  bool theirs = false;
  bool process = false;
  std::string at;
  struct stat sb {};
};

linkWalk walkLinks(const std::string& path) {
  linkWalk w;
  w.at = path;
  for (int hops = 0; hops <= kMaxLinkHops; ++hops) {
    if (::lstat(w.at.c_str(), &w.sb) != 0) return w;
    if (!S_ISLNK(w.sb.st_mode)) {
      w.ok = true;
      return w;
    }
    if (w.sb.st_uid != ::geteuid() && w.sb.st_uid != 0) {
      w.ok = w.theirs = true;
      return w;
    }
    const std::string folder = folderOf(w.at);
    struct statfs fs {};
    if (::statfs(folder.c_str(), &fs) != 0) return w;
    if (fs.f_type == PROC_SUPER_MAGIC) {
      w.ok = w.process = true;
      return w;
    }
    char target[PATH_MAX];
    ssize_t n = ::readlink(w.at.c_str(), target, sizeof target);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof target) return w;
    // A relative target is taken from the folder that holds the link.
    w.at = target[0] == '/' ? std::string(target, static_cast<size_t>(n))
                            : folder + "/" + std::string(target, static_cast<size_t>(n));
  }
  return w;
}

}  // namespace

std::optional<std::string> LinkedPlainFile(const std::string& path, dev_t dev, ino_t ino) {
  linkWalk w = walkLinks(path);
  if (!w.ok || w.theirs || w.process) return std::nullopt;
  if (!S_ISREG(w.sb.st_mode) || w.sb.st_dev != dev || w.sb.st_ino != ino) return std::nullopt;
  return w.at;
}

bool ThroughProcessLink(const std::string& path) {
  linkWalk w = walkLinks(path);
  return w.ok && w.process;
}

bool EndsMidLine(int fd) {
  struct stat sb {};
  if (::fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode) || sb.st_size == 0) return false;
  int rd = OpenForReading(fd);
  if (rd < 0) return false;
  char last = '\n';
  ssize_t n = ::pread(rd, &last, 1, sb.st_size - 1);
  ::close(rd);
  return n == 1 && last != '\n';
}

}  // namespace core
