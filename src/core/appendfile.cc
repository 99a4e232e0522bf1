// appendfile.cc: whole-record appends.
#include "core/appendfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
