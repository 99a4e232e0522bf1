// readfile.h: reading a small file whole, with a bound on what is read.
//
// A size looked at before reading proves nothing: a file can grow while it is
// read, and a device or FIFO reports none. The bound holds on the bytes read
// themselves, so an endless source costs max + 1 bytes and an error.
//
//   auto text = core::ReadFileBounded(path, 64 << 10);
//   if (!text) return text.error();
#pragma once

#include <cstddef>
#include <string>

#include "core/result.h"

namespace core {

// Reads fd to its end (it stays open). Errors: "read NAME: <errno text>",
// "read NAME: larger than MAX bytes".
Result<std::string> ReadAllBounded(int fd, size_t max, const std::string& name);

// Opens path read-only and reads it as ReadAllBounded does; also
// "open PATH: <errno text>" (an ErrnoError, its code the errno name).
Result<std::string> ReadFileBounded(const std::string& path, size_t max);

// Opens path read-only without waiting: a named pipe with no writer, which a
// plain open would wait on, opens at once, and no terminal becomes the
// controlling one. The descriptor blocks again once open and the caller
// closes it; `mode` gets the file's type and permission bits (st_mode), so
// the caller can refuse what is not the kind of file it reads. `flags` other
// than read-only (and `create_mode` with O_CREAT) open it for writing: a
// pipe without a reader then fails at once (ENXIO) instead of waiting for
// one. Errors: "open PATH: <errno text>".
Result<int> OpenWithoutWaiting(const std::string& path, unsigned* mode, int flags = 0, unsigned create_mode = 0);

// ErrNotPlainFile is the sentinel of ReadPlainFileBounded's and
// OpenPlainFile's refusal.
const Error& ErrNotPlainFile();

// Opens path without waiting, as above, with `flags` (read-only when 0;
// O_NONBLOCK for the open, O_NOCTTY and O_CLOEXEC are added; `create_mode`
// with O_CREAT), and keeps the descriptor only when it is a plain file:
// anything else fails with "PATH: not a plain file" (Is ErrNotPlainFile). For
// a file the agent reads or writes at a path others may have put something
// at: a FIFO there would hold the open, and a device be read or written for
// good. The caller closes the descriptor.
Result<int> OpenPlainFile(const std::string& path, int flags = 0, unsigned create_mode = 0);

// As ReadFileBounded, for a file that holds settings or secrets and so must
// be a plain file: a named pipe, device or folder at the path fails with
// "PATH: not a plain file" (Is ErrNotPlainFile) instead of being read. The
// null device alone reads as an empty file, as it did when any file was
// read: it is how a setting's file is left empty on purpose. The
// path is opened without waiting, so a pipe without a writer is refused
// rather than holding the caller for ever.
Result<std::string> ReadPlainFileBounded(const std::string& path, size_t max);

}  // namespace core
