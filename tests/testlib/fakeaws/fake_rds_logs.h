// fake_rds_logs.h: the log files of one RDS instance, served on a FakeAws as
// DescribeDBLogFiles (FilenameContains, FileLastWritten, MaxRecords, Marker
// paging) and DownloadDBLogFilePortion (Marker "id:offset" or "0",
// NumberOfLines; without a marker the last lines and the end's marker).
// Files grow (a line at a time, or mid-line) and rotate under the test's
// hand; portions over a cap come back cut with the service's truncation
// notice; a binary region refuses every
// portion that starts inside it.
//
//   testlib::fakeaws::FakeRdsLogs logs(*aws);
//   logs.AddFile("error/postgresql.log.2024-01-01-10", ms, "line 1\n");
//   logs.Append("error/postgresql.log.2024-01-01-10", "line 2\n");
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "testlib/fakeaws/fake_aws.h"

namespace testlib::fakeaws {

class FakeRdsLogs {
 public:
  // The files of the instance named `instance`; calls for another instance
  // are refused as the service refuses them (DBInstanceNotFound).
  explicit FakeRdsLogs(FakeAws& aws, std::string instance = "mydb");

  // A file with its last-written time (Unix milliseconds); its marker id is
  // its number in order of adding, from 1.
  void AddFile(const std::string& name, int64_t last_written_ms, std::string content = "");
  void Append(const std::string& name, const std::string& text,
              std::optional<int64_t> last_written_ms = std::nullopt);
  // The file is gone (the service's retention removed it): no longer
  // listed, and its downloads answer DBLogFileNotFoundFault.
  void RemoveFile(const std::string& name);
  std::string Id(const std::string& name) const;
  int64_t Size(const std::string& name) const;
  // Portions starting in [offset, offset + length) of the file are refused
  // as binary data.
  void SetBinary(const std::string& name, int64_t offset, int64_t length);
  // Portions larger than this are cut and end with the truncation notice.
  void SetPortionCap(size_t bytes);
  // A file whose last line has no line feed yet (the server is still
  // writing it) is served as it stands, that line's written part included,
  // as a read of the file at that moment gives it. Off: such a part waits
  // until its line is whole.
  void ServePartialLines(bool on);
  // The next download / listing answers this instead.
  void FailNextDownload(Answer a);
  void FailNextListing(Answer a);

 private:
  struct File {
    std::string id;
    std::string content;
    int64_t last_written_ms = 0;
    int64_t binary_from = -1, binary_len = 0;
  };
  Answer listing(const Call& c);
  Answer download(const Call& c);

  const std::string instance_;
  mutable std::mutex mu_;
  std::map<std::string, File> files_;  // guarded by mu_
  int next_id_ = 1;                    // guarded by mu_
  size_t cap_ = 1u << 20;              // guarded by mu_
  bool partial_ = false;               // guarded by mu_
  std::deque<Answer> fail_download_, fail_listing_;  // guarded by mu_
};

}  // namespace testlib::fakeaws
