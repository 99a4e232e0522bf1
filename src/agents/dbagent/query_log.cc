// query_log.cc: the CSV query log.
#include "agents/dbagent/query_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/appendfile.h"
#include "core/error.h"
#include "core/format.h"
#include "log/log.h"

namespace agents::dbagent {

namespace {

// The path may lie in a folder that others can write to (/tmp, say). A link
// another user put at it would have the agent append query texts to, and
// narrow the bits of, any file or device of the host that the agent can
// write (as root: all of them). A link is followed only when it is this
// user's or root's, as the kernel itself does in shared sticky folders when
// asked to: /dev/stdout, or an operator's own link, still work.
// `through_link` tells which of the two opened the file; `theirs` that
// another user's FIFO without a reader was refused unopened.
int openQueryLog(const std::string& path, bool* through_link, bool* theirs) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
  *through_link = false;
  *theirs = false;
  // Without waiting first: another user's FIFO at the path, refused below
  // once open, would otherwise hold the start-up until they read it. A FIFO
  // with no reader yet fails here (ENXIO), and is waited on as before only
  // when it is this user's or root's.
  int fd = ::open(path.c_str(), kFlags | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd >= 0) {
    if (int fl = ::fcntl(fd, F_GETFL); fl >= 0) (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return fd;
  }
  if (errno == ENXIO) {
    struct stat node {};
    if (::lstat(path.c_str(), &node) == 0 && S_ISFIFO(node.st_mode) && node.st_uid != ::geteuid() &&
        node.st_uid != 0) {
      *theirs = true;
      return -1;
    }
    fd = ::open(path.c_str(), kFlags | O_NOFOLLOW, 0600);
  }
  if (fd >= 0 || errno != ELOOP) return fd;
  struct stat link {};
  if (::lstat(path.c_str(), &link) != 0) return -1;
  if (!S_ISLNK(link.st_mode) || (link.st_uid != ::geteuid() && link.st_uid != 0)) {
    errno = ELOOP;
    return -1;
  }
  *through_link = true;
  return ::open(path.c_str(), kFlags, 0600);
}

// The length of the file's whole records: the end of its last line end that
// lies outside quotes. A field's quotes come in pairs (a quote inside one is
// doubled), so the quotes counted from the start tell whether a line end is
// a record's or part of a quoted text. -1 when the file cannot be read.
off_t wholeRecords(int rd) {
  off_t at = 0, whole = 0;
  bool quoted = false;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::pread(rd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) return whole;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '"') {
        quoted = !quoted;
      } else if (buf[i] == '\n' && !quoted) {
        whole = at + i + 1;
      }
    }
    at += n;
  }
}

// A run killed while it appended a record (the kernel stops a killed
// process's write at a page of the file, so a long text, or a record that
// crosses a page, can be cut), or a power cut, leaves a piece of a record at
// the end: an open quote in it would make a CSV reader take every record
// the next run appends for part of one text. The piece is taken off before
// anything is appended; the record was lost with the run. Every record ends
// with a line end, so a file that ends with one is read no further (a cut
// just after a line end inside a quoted text is not seen without reading
// the whole log at every start).
//
// That unseen cut turns the quotes round for the rest of the file, and a
// later cut would then take every record written since it for one piece.
// No record comes near kMaxCutPiece, so a longer piece is left in place and
// only its line ended: a garbled record or two rather than a log emptied.
constexpr off_t kMaxCutPiece = off_t{64} << 20;

// A file reached through a process's open file (query-log /dev/stdout under
// a supervisor that sends the output to a file) is that process's, with
// whatever else it writes there: its last line is no record of the log's,
// its quotes no CSV ones. Nothing of it is cut; only its line is ended, as
// the agent's own log does.
void dropCutRecord(int fd, const struct stat& st, const std::string& path, bool through_link) {
  if (!core::EndsMidLine(fd)) return;
  if (through_link && !core::LinkedPlainFile(path, st.st_dev, st.st_ino)) {
    (void)core::AppendWhole(fd, "\n", "query log");
    return;
  }
  // Opened for appending only: read through a descriptor of its own on the
  // same file.
  int rd = core::OpenForReading(fd);
  if (rd < 0) return;
  const off_t keep = wholeRecords(rd);
  ::close(rd);
  if (keep >= 0 && st.st_size - keep > kMaxCutPiece) {
    logging::Warnf("query log: its last %d bytes read as one record cut short by an earlier run; kept, the line ended",
                   static_cast<int64_t>(st.st_size - keep));
    (void)core::AppendWhole(fd, "\n", "query log");
    return;
  }
  if (keep >= 0 && keep < st.st_size && ::ftruncate(fd, keep) == 0) {
    logging::Printf("query log: dropped %d bytes of a record cut short by an earlier run",
                    static_cast<int64_t>(st.st_size - keep));
  }
}

}  // namespace

core::Result<std::unique_ptr<QueryLog>> QueryLog::Open(const std::string& path) {
  bool through_link = false, theirs = false;
  int fd = openQueryLog(path, &through_link, &theirs);
  if (theirs) return core::ErrnoError("query log " + path + " belongs to another user", EPERM);
  if (fd < 0) return core::ErrnoError("open query log " + path, errno);
  // A file made earlier with looser bits would expose the texts: narrow it.
  // Only a file of the log's own: a path to a device or pipe (/dev/stdout
  // leading to /dev/null, say) names a node that others use, and taking
  // their rights away would break them, host-wide.
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return core::ErrnoError("stat query log " + path, e);
  }
  // A file reached through a process's open file (/dev/stdout under a
  // supervisor that appends the output to a file of its own) was handed to
  // the agent by whoever started it, as the pipe behind /dev/stdout is: it
  // is neither refused for its owner (often root, the agent not) nor
  // narrowed, which would take the supervisor's and its readers' rights
  // away.
  const bool handed = S_ISREG(st.st_mode) && through_link && core::ThroughProcessLink(path);
  // A file of another user is theirs to read: the texts are not put in it.
  // (Without root the narrowing below refuses it as well.) Nor a FIFO they
  // made at the path itself, from which they read what is written; one
  // reached through a link of this user's or root's is the operator's, as
  // the pipe behind /dev/stdout under a supervisor is.
  if (((S_ISREG(st.st_mode) && !handed) || (S_ISFIFO(st.st_mode) && !through_link && st.st_uid != 0)) &&
      st.st_uid != ::geteuid()) {
    ::close(fd);
    return core::ErrnoError("query log " + path + " belongs to another user", EPERM);
  }
  if (S_ISREG(st.st_mode) && !handed && ::fchmod(fd, 0600) != 0) {
    int e = errno;
    ::close(fd);
    return core::ErrnoError("restrict query log " + path, e);
  }
  dropCutRecord(fd, st, path, through_link);
  return std::unique_ptr<QueryLog>(new QueryLog(fd, path, st.st_dev, st.st_ino));
}

QueryLog::~QueryLog() { ::close(fd_); }

std::string CsvRecord(const std::vector<std::string>& fields) {
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ',';
    const std::string& f = fields[i];
    bool quote = !f.empty() && (f.find_first_of(",\"\r\n") != std::string::npos || f[0] == ' ' ||
                                f[0] == '\t');
    if (!quote) {
      out += f;
      continue;
    }
    out += '"';
    for (char c : f) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  out += '\n';
  return out;
}

// An outside rotator moves the log away (and may compress and delete it)
// and leaves the path empty or puts a new file there: kept open, the old
// file took every record after that, one deleted held its disk space until
// the agent ended and the records were lost with it. The path is looked at
// before each record (records come only with new digests) and opened again
// when it names another file or none. A path that cannot be opened now
// (someone else's link or FIFO put there, a folder without rights) leaves
// the records going to the file open, as before.
void QueryLog::followPath() {
  struct stat at {};
  if (::stat(path_.c_str(), &at) == 0 && at.st_dev == dev_ && at.st_ino == ino_) return;
  auto fresh = Open(path_);
  if (!fresh) return;
  std::swap(fd_, (*fresh)->fd_);  // the old file is closed with `fresh`
  dev_ = (*fresh)->dev_;
  ino_ = (*fresh)->ino_;
}

core::Status QueryLog::WriteRecord(const std::vector<std::string>& fields) {
  followPath();
  // A record that does not fit (full disk, quota, file-size limit) is lost
  // whole: a piece of it, an open quote say, would make a CSV reader take
  // the records after it for part of a field.
  if (auto n = core::AppendWhole(fd_, CsvRecord(fields), "query log"); !n) return n.error();
  return core::Ok();
}

namespace {

std::unique_ptr<QueryLog>& shared() {
  static std::unique_ptr<QueryLog> log;
  return log;
}

}  // namespace

core::Status OpenSharedQueryLog(const std::string& path) {
  if (path.empty()) {
    shared().reset();
    return core::Ok();
  }
  auto log = QueryLog::Open(path);
  if (!log) return log.error();
  shared() = std::move(*log);
  return core::Ok();
}

QueryLog* SharedQueryLog() { return shared().get(); }

void LogQuery(QueryLog& log, const agents::proto::query::QueryEvent& e) {
  auto st = log.WriteRecord({core::Sprintf("%v", e.Timestamp()), std::to_string(e.QueryID()),
                             e.Digest(), e.Text()});
  if (!st) logging::Debugf("Couldn't log query %v", e.QueryID());
}

}  // namespace agents::dbagent
