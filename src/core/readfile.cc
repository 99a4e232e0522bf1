// readfile.cc: bounded reads, and opens that a named pipe cannot hold.
#include "core/readfile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "core/error.h"
#include "core/finally.h"
#include "core/format.h"

namespace core {

Result<std::string> ReadAllBounded(int fd, size_t max, const std::string& name) {
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("read " + name, errno);
    }
    if (n == 0) return out;
    if (static_cast<size_t>(n) > max - out.size()) {
      return Error(Sprintf("read %s: larger than %d bytes", name, max));
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

Result<std::string> ReadFileBounded(const std::string& path, size_t max) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open " + path, errno);
  auto out = ReadAllBounded(fd, max, path);
  ::close(fd);
  return out;
}

const Error& ErrNotPlainFile() {
  static const Error e = Error::Sentinel("not a plain file");
  return e;
}

namespace {

Result<int> openWithoutWaiting(const std::string& path, int flags, unsigned create_mode, unsigned* mode) {
  // O_NONBLOCK only for the open: a FIFO would otherwise wait there for a
  // writer (or, opened for writing, a reader). It is cleared afterwards, so
  // reads and writes block as on any file.
  int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, create_mode);
  if (fd < 0) return ErrnoError("open " + path, errno);
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return ErrnoError("open " + path, err);
  }
  if (int fl = ::fcntl(fd, F_GETFL); fl >= 0) (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  *mode = st.st_mode;
  return fd;
}

// The null device stands for "no such file": naming it is the usual way to
// keep a settings file out (AWS_CONFIG_FILE=/dev/null), and reading it
// neither waits nor runs without end. Known by its number (1, 3 on Linux),
// not its name, so that a link to it counts and a look-alike does not.
bool isNullDevice(int fd) {
  struct stat st{};
  return ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3);
}

}  // namespace

Result<int> OpenWithoutWaiting(const std::string& path, unsigned* mode, int flags, unsigned create_mode) {
  return openWithoutWaiting(path, flags, create_mode, mode);
}

Result<int> OpenPlainFile(const std::string& path, int flags, unsigned create_mode) {
  unsigned mode = 0;
  auto fd = openWithoutWaiting(path, flags, create_mode, &mode);
  if (!fd) return fd;
  if (!S_ISREG(mode)) {
    ::close(*fd);
    return ErrNotPlainFile().Wrap(path);
  }
  return fd;
}

Result<std::string> ReadPlainFileBounded(const std::string& path, size_t max) {
  unsigned mode = 0;
  auto fd = OpenWithoutWaiting(path, &mode);
  if (!fd) return fd.error();
  Finally closer{[&] { ::close(*fd); }};
  if (!S_ISREG(mode) && !(S_ISCHR(mode) && isNullDevice(*fd))) return ErrNotPlainFile().Wrap(path);
  return ReadAllBounded(*fd, max, path);
}

}  // namespace core
