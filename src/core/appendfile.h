// appendfile.h: appending one whole record to a file opened with O_APPEND.
//
// A full disk, a quota or the file-size limit can let a write take part of a
// record and fail on the rest. The part left at the end of the file would
// join the next record into one damaged one (in a CSV file an open quote
// swallows every record after it), so a record either goes in whole or is
// taken out again.
//
//   auto n = core::AppendWhole(fd, line, path);
//   if (!n) return n.error();  // nothing of the line stays in the file
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace core {

// Writes data to fd (opened with O_APPEND) and returns its size. On an error
// after part of it was written, a regular file is cut back to its length
// before the record, unless another writer appended in the meantime (then
// its bytes are left alone); other files keep what they took. Errors:
// "write NAME: <errno text>" (an ErrnoError, its code the errno name).
Result<size_t> AppendWhole(int fd, std::string_view data, const std::string& name);

// A descriptor reading the file `fd` has open (one opened for appending
// only): the same file, not whatever its path names now. -1 when none can be
// had. The caller closes it.
int OpenForReading(int fd);

// The plain file that a path reached through links leads to, or none when
// the file so reached is not the operator's own to rename, prune or cut:
// - every link on the way is this user's or root's (another user's link
//   would choose what gets changed);
// - no link on the way is one of the kernel's process links (/dev/stdout
//   leads through /proc/self/fd/1): those name an open file of some process,
//   a terminal, a pipe, or a supervisor's own file that it keeps writing
//   through its descriptor, with lines of its own or of other processes;
// - the end is a plain file and the very one open as (dev, ino).
// A path without links gives itself when it is that file.
std::optional<std::string> LinkedPlainFile(const std::string& path, dev_t dev, ino_t ino);

// Whether a path, its links followed while each is this user's or root's,
// leads through one of the kernel's process links: the file so named is one
// that some process has open (/dev/stdout: the agent's own output, handed
// to it by whoever started it).
bool ThroughProcessLink(const std::string& path);

// Whether the regular file open as `fd` ends in a line it did not finish: it
// is not empty and its last byte is no line end, as a writer killed
// mid-record (the kernel stops its write at a page of the file) or a power
// cut leaves it. False for anything but a regular file, or when unreadable.
bool EndsMidLine(int fd);

}  // namespace core
