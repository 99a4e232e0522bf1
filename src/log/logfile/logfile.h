// logfile.h: the rotating log file: appends lines to one file, renames it to a
// UTC-stamped backup when a write would pass the size limit, keeps a bounded
// number of backups, and recreates the file when it disappears.
//
// Backups are named "<path>.YYYYMMDD.HHMM" (UTC) and, for further rotations in
// the same minute, "<path>.YYYYMMDD.HHMM.N" with N = 1, 2, ... Pruning deletes
// the oldest by name, except that backups stamped after the current minute
// (made before the wall clock was set back) go first.
//
// A log path that is the operator's link (see openLog) rotates the plain file
// behind it: the backups are made and pruned beside that file, under its name,
// and the link stays in place, naming the new file. A link to anything else
// (a terminal, a pipe) or through a process's open file (/dev/stdout, even
// when that is a supervisor's plain file) is written through and never
// rotated: a size has no meaning there, or the file is not the agent's to
// rename.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/result.h"

namespace logging::logfile {

struct Options {
  int64_t MaxSize = 0;     // bytes; rotate when a write would pass it. <= 0: never
  int64_t MaxBackups = 0;  // backups kept after a rotation. <= 0: keep all
  bool CaptureStderr = false;  // accepted and not acted on
  bool CaptureStdout = false;  // accepted and not acted on
};

// One backup: its stamp ("20240131.2359") and its index within that minute
// (0 for the first, named without a suffix).
struct backupInfo {
  std::string ts;
  int64_t index = 0;
};
// Newest first: greater stamp first, then greater index.
using backupInfoSlice = std::vector<backupInfo>;

// Not thread-safe: the line writer above it serialises every Write, which
// lets a check, a rotation and a write of one line happen as one step.
class logFileWriter {
 public:
  ~logFileWriter();
  logFileWriter(const logFileWriter&) = delete;
  logFileWriter& operator=(const logFileWriter&) = delete;

  // Checks the file (rotating or reopening it as needed), then appends all of
  // data. Returns the bytes written; on an open failure 0 and that error, and
  // the next write tries to open again.
  core::Result<size_t> Write(std::string_view data);

  // Closes the file. With no open file: the error "invalid argument".
  core::Status Close();

  const std::string& fileName() const { return file_name_; }

 private:
  friend core::Result<std::unique_ptr<logFileWriter>> New(std::string, Options,
                                                         const core::Clock&);
  logFileWriter(std::string path, Options opts, const core::Clock& clock);

  core::Status checkFile(int64_t pending);
  // Requires: the file just opened, its dev_ and ino_ known.
  void setRotatedFile();
  void rotate(core::WallTime now);
  backupInfoSlice backups() const;
  std::string backupName(const backupInfo& b) const;

  std::string file_name_;
  int fd_ = -1;
  dev_t dev_ = 0;  // identity of the open file, to notice another one at the path
  ino_t ino_ = 0;
  Options opts_;
  const core::Clock& clock_;  // the rotation stamps' time; a fake one in tests
  // The file a rotation renames, its backups named after it: the path itself,
  // or the plain file behind the operator's link; empty when the open file is
  // never rotated. Set at each open.
  std::string rotated_file_;
  std::unique_ptr<backupInfo> last_backup_;  // none until the first rotation
};

// Opens (creating, mode 0640) the file at path for appending and returns its
// writer, or the open error.
core::Result<std::unique_ptr<logFileWriter>> New(std::string path, Options opts,
                                                const core::Clock& clock = core::RealClock());

}  // namespace logging::logfile
