// logfile.cc: size check, rotation, backup listing and pruning of the log file.
#include "log/logfile/logfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <optional>
#include <string>

#include <re2/re2.h>

#include "core/appendfile.h"
#include "core/readfile.h"
#include "core/timefmt.h"

namespace logging::logfile {
namespace {

// The log folder may be one that others can write to. A link another user
// put at the log's name would have the agent append its lines to, or create,
// whatever file the link names, with the agent's rights (as root: any file
// of the host); a FIFO there would hold the open, and so the start-up, until
// someone reads it. Reached without a link, only a regular file is the log.
// A link of this user's own or root's is the operator's: the log linked to
// /dev/stdout under a supervisor, or into a folder elsewhere, was written
// through it before and still is, to whatever it names, opened without
// waiting (a pipe with no reader fails rather than holding the start-up).
core::Result<int> openLog(const std::string& path) {
  constexpr int kFlags = O_WRONLY | O_APPEND | O_CREAT;
  auto fd = core::OpenPlainFile(path, kFlags | O_NOFOLLOW, 0640);
  if (fd || fd.error().code() != "ELOOP") return fd;
  struct stat link {};
  if (::lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode) ||
      (link.st_uid != ::geteuid() && link.st_uid != 0)) {
    return fd;
  }
  unsigned mode = 0;
  return core::OpenWithoutWaiting(path, &mode, kFlags, 0640);
}

void put(std::string& s, int v, int digits) {
  char buf[8];
  for (int i = digits - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  s.append(buf, digits);
}

// "YYYYMMDD.HHMM" of t in UTC.
std::string stampOf(core::WallTime t) {
  core::CivilTime c = core::UtcCivil(t);
  std::string s;
  s.reserve(13);
  put(s, c.year, 4);
  put(s, c.month, 2);
  put(s, c.day, 2);
  s.push_back('.');
  put(s, c.hour, 2);
  put(s, c.minute, 2);
  return s;
}

// A run that ended mid-line leaves the log's last line without its line end:
// a killed process's write stops at a page of the file (so a line longer than
// a page, or one that crosses a page boundary, can be cut), and a power cut
// keeps what reached the disk. The next run's first line would be glued to
// the cut one, its time stamp in mid-line where neither a reader nor a tool
// that splits the log at time stamps finds it. The cut line is ended first.
// Only a regular file: what a link of the operator's leads to (a pipe, a
// terminal) keeps what it is given.
void endCutLine(int fd, const std::string& name) {
  if (core::EndsMidLine(fd)) (void)core::AppendWhole(fd, "\n", name);
}

}  // namespace

logFileWriter::logFileWriter(std::string path, Options opts, const core::Clock& clock)
    : file_name_(std::move(path)), opts_(opts), clock_(clock) {}

logFileWriter::~logFileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

core::Result<std::unique_ptr<logFileWriter>> New(std::string path, Options opts,
                                                const core::Clock& clock) {
  std::unique_ptr<logFileWriter> w(new logFileWriter(std::move(path), opts, clock));
  if (auto st = w->checkFile(0); !st) return st.error();
  endCutLine(w->fd_, w->file_name_);
  return w;
}

core::Result<size_t> logFileWriter::Write(std::string_view data) {
  if (auto st = checkFile(static_cast<int64_t>(data.size())); !st) return st.error();
  // On a full disk a line is lost whole: a piece of it left in the file
  // would run into the next line written once there is room again.
  return core::AppendWhole(fd_, data, file_name_);
}

core::Status logFileWriter::Close() {
  int fd = fd_;
  fd_ = -1;
  if (fd < 0) return core::Error("invalid argument", "EINVAL");
  if (::close(fd) != 0) return core::ErrnoError("close " + file_name_, errno);
  return core::Ok();
}

core::Status logFileWriter::checkFile(int64_t pending) {
  if (fd_ >= 0) {
    struct stat sb;
    int lookup = ::stat(file_name_.c_str(), &sb) == 0 ? 0 : errno;
    if (lookup != 0 && lookup != ENOENT && lookup != ENOTDIR) {
      // The path could not be looked up (a folder on the way no longer
      // searchable by the agent, a link loop): that says nothing of the file,
      // and the open descriptor still writes. Closing it would stop the log,
      // since an open at the path is refused the same way; lines go on into
      // the open file, unmeasured, until the path can be read again.
    } else if (lookup != 0 || sb.st_dev != dev_ || sb.st_ino != ino_) {
      // Deleted or moved away by someone else, or moved away with another
      // file put in its place (as log rotators do): start writing at the
      // path again, so lines neither pile up unchecked in a file the size
      // limit no longer measures nor miss the file an operator reads.
      ::close(fd_);
      fd_ = -1;
    } else if (opts_.MaxSize > 0 && static_cast<int64_t>(sb.st_size) + pending > opts_.MaxSize &&
               !rotated_file_.empty()) {
      rotate(clock_.Now());
      // The file is let go only once it is renamed away. A refused rename
      // leaves it at its name, still written through the open descriptor:
      // opened again, it could be refused (its mode changed since) and the
      // log would stop.
      struct stat after;
      if (::lstat(rotated_file_.c_str(), &after) != 0 || after.st_dev != dev_ || after.st_ino != ino_) {
        ::close(fd_);
        fd_ = -1;
      }
    }
  }
  if (fd_ < 0) {
    auto fd = openLog(file_name_);
    if (!fd) return fd.error();
    struct stat sb;
    if (::fstat(*fd, &sb) == 0) {
      dev_ = sb.st_dev;
      ino_ = sb.st_ino;
    }
    fd_ = *fd;
    setRotatedFile();
  }
  return core::Ok();
}

void logFileWriter::setRotatedFile() {
  std::string file = file_name_;
  struct stat sb;
  if (::lstat(file_name_.c_str(), &sb) == 0 && S_ISLNK(sb.st_mode)) {
    // Renaming the link would leave its file behind, getting no more lines,
    // and a plain file at the link's name: the file behind it is rotated in
    // its own folder, and the link, left in place, names the new file.
    file = core::LinkedPlainFile(file_name_, dev_, ino_).value_or("");
  }
  // The newest backup learnt belongs to the file it was learnt beside.
  if (file != rotated_file_) last_backup_.reset();
  rotated_file_ = std::move(file);
}

void logFileWriter::rotate(core::WallTime now) {
  const std::string stamp = stampOf(now);
  backupInfoSlice list;
  bool listed = false;
  if (opts_.MaxBackups >= 1) {
    list = backups();
    listed = true;
    // A backup stamped after now was made before the wall clock was set back,
    // so it is older than every backup made since. Kept as the newest by its
    // name, it stayed while each rotation until the clock caught up deleted
    // the backup made just before: the logs of the whole step lost.
    std::stable_partition(list.begin(), list.end(),
                          [&](const backupInfo& b) { return b.ts <= stamp; });
    auto keep = static_cast<size_t>(opts_.MaxBackups - 1);
    if (list.size() >= static_cast<size_t>(opts_.MaxBackups)) {
      for (size_t i = keep; i < list.size(); ++i) ::unlink(backupName(list[i]).c_str());
      list.resize(keep);
    }
  }
  std::string name = rotated_file_ + "." + stamp;
  if (last_backup_ == nullptr) {
    if (!listed) list = backups();
    last_backup_ = std::make_unique<backupInfo>(list.empty() ? backupInfo{} : list.front());
  }
  if (last_backup_->ts == stamp) {
    ++last_backup_->index;
    name += "." + std::to_string(last_backup_->index);
  } else {
    last_backup_->ts = stamp;
    last_backup_->index = 0;
  }
  // A backup of this minute can already exist when the wall clock was set
  // back past an earlier rotation: the rename would replace it, and its lines
  // would be lost. Such a backup takes the next free index instead.
  struct stat sb;
  while (::lstat(name.c_str(), &sb) == 0) {
    ++last_backup_->index;
    name = backupName(*last_backup_);
  }
  // A failed rename leaves the old file in place, still the one written.
  (void)::rename(rotated_file_.c_str(), name.c_str());
}

// The backups in the log file's folder, newest first. The folder is read and
// each name compared as text (never as a glob pattern), so characters such as
// '*' or '[' in the log path cannot make unrelated files count as backups.
backupInfoSlice logFileWriter::backups() const {
  static const re2::RE2 kSuffix(R"(^\d{8}\.\d{4}(?:\.\d+)?$)");
  backupInfoSlice out;
  std::string dir = ".";
  std::string base = rotated_file_;
  if (size_t slash = rotated_file_.rfind('/'); slash != std::string::npos) {
    dir = slash == 0 ? "/" : rotated_file_.substr(0, slash);
    base = rotated_file_.substr(slash + 1);
  }
  std::string prefix = base + ".";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) continue;
    std::string_view rest = name.substr(prefix.size());
    if (!re2::RE2::FullMatch(rest, kSuffix)) continue;
    backupInfo b;
    b.ts = std::string(rest.substr(0, 13));
    if (rest.size() > 13) {
      std::string_view idx = rest.substr(14);
      auto r = std::from_chars(idx.data(), idx.data() + idx.size(), b.index);
      if (r.ec != std::errc() || r.ptr != idx.data() + idx.size()) continue;  // too large
    }
    out.push_back(std::move(b));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const backupInfo& a, const backupInfo& b) {
    if (a.ts != b.ts) return a.ts > b.ts;
    return a.index > b.index;
  });
  return out;
}

std::string logFileWriter::backupName(const backupInfo& b) const {
  std::string name = rotated_file_ + "." + b.ts;
  if (b.index >= 1) name += "." + std::to_string(b.index);
  return name;
}

}  // namespace logging::logfile
