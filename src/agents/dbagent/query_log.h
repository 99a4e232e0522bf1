// query_log.h: QueryLog, the CSV log of query digests as they are first
// queued for upload: time, query id, digest, text, one record a line.
//
// It holds raw query texts, so the file is created with mode 0600 (and an
// existing file is narrowed to 0600 when opened). Records are appended, each
// written out at once: a crash loses none. A file moved away or removed (an
// outside rotator's work) is followed at its path: the next record opens it
// there again, under the same rules. Used by one task.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agents/proto/query/query_event.h"
#include "core/result.h"

namespace agents::dbagent {

class QueryLog {
 public:
  // Opens (creating when missing) the file for appending. Refused: a link at
  // the path that is neither this user's nor root's, and a regular file of
  // another user. A piece of a record that an earlier run left at the end
  // of a regular file (killed while writing it) is cut off first.
  static core::Result<std::unique_ptr<QueryLog>> Open(const std::string& path);
  ~QueryLog();
  QueryLog(const QueryLog&) = delete;
  QueryLog& operator=(const QueryLog&) = delete;

  // One record of the given fields.
  core::Status WriteRecord(const std::vector<std::string>& fields);

 private:
  QueryLog(int fd, std::string path, dev_t dev, ino_t ino)
      : fd_(fd), path_(std::move(path)), dev_(dev), ino_(ino) {}
  void followPath();

  int fd_;
  std::string path_;
  dev_t dev_;  // identity of the open file, to notice another one at the path
  ino_t ino_;
};

// One CSV line: fields joined by commas, a field quoted (quotes doubled) when
// it holds a comma, a quote, CR or LF, or begins with a blank or tab; "\n" at
// the end.
std::string CsvRecord(const std::vector<std::string>& fields);

// The process-wide query log, over the file that the option query-log names.
// The start-up opens it once, after every option source is resolved and
// before any task that writes it starts; an empty path leaves it absent.
core::Status OpenSharedQueryLog(const std::string& path);
// The process-wide query log, or nullptr when query-log is empty (or the
// start-up has not opened it).
QueryLog* SharedQueryLog();

// Writes the event's record (time in the default text form, id in decimal,
// digest, text); a failed write is logged at DEBUG ("Couldn't log query %v")
// and the record lost.
void LogQuery(QueryLog& log, const agents::proto::query::QueryEvent& e);

}  // namespace agents::dbagent
