// locking.h: the per-agent process lock, so that only one instance runs per
// agent name and host: a whole-file flock on "<lock-dir>/<name>_<host id>",
// held until the process ends. A second process, and the util-linux flock
// command, see it held.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace agents::sys::locking {

// "Cannot lock file": another process holds the lock. Any other failure
// (the file cannot be opened, a read-only folder, no permission) is returned
// with its own text, so the caller can tell the two apart.
const core::Error& ErrLocked();

// Creates the folder (and parents, mode 0755; a failure is a FATAL line
// "error creating locking directory (%s): %s" and exit 1), opens the file
// read-only, creating it with mode 0400, and locks it without waiting. A
// link, FIFO or other non-regular file at the name is refused, never opened
// through. On success the file stays open, and so locked, for the life of
// the process.
core::Status LockProcess(std::string_view folder, std::string_view name);

// Locks an open file without waiting: ErrLocked when another open file
// description holds it.
core::Status LockFile_NoBlock(int fd);

}  // namespace agents::sys::locking
