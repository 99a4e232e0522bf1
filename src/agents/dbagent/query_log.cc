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

core::Result<std::unique_ptr<QueryLog>> QueryLog::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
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
  if (S_ISREG(st.st_mode) && ::fchmod(fd, 0600) != 0) {
    int e = errno;
    ::close(fd);
    return core::ErrnoError("restrict query log " + path, e);
  }
  return std::unique_ptr<QueryLog>(new QueryLog(fd));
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

core::Status QueryLog::WriteRecord(const std::vector<std::string>& fields) {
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
