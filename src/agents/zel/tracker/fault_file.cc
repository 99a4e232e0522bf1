// fault_file.cc: fault-file names, texts, writes and reads.
#include "agents/zel/tracker/fault_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/format.h"
#include "core/readfile.h"
#include "core/record/schema.h"

namespace agents::zel::tracker {

core::Result<std::string> FaultFileText(const api_client::Event& e) {
  auto text = core::record::Encode(e);
  if (!text) return text.error();
  text->push_back('\n');
  return text;
}

core::Result<std::string> FaultFileName(std::string_view name_format, std::string_view uuid) {
  if (uuid.empty()) return core::Error("fault event without an id");
  std::string name = core::Sprintf(name_format, uuid);
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
    return core::Error(core::Sprintf("refusing fault file name %q", name));
  }
  return name;
}

namespace {

core::Status writeAll(int fd, std::string_view text, const std::string& path) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::ErrnoError("write " + path, errno);
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return core::Ok();
}

}  // namespace

core::Status WriteFaultFile(const std::string& path, std::string_view text) {
  std::string tmp = path + std::string(kTempSuffix);
  // The folder is shared: what stands at the temporary name may be another
  // user's. Emptied and written in place, a hard link there had the agent
  // overwrite the file it shares (and the other user keep the new fault
  // file, able to rewrite it); a link or FIFO there lost the fault. Whatever
  // it is goes, and the temporary file is always a new one of the agent's
  // own; one planted again in between makes this write fail, never go
  // through it.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) {
    return core::ErrnoError("remove " + tmp, errno);
  }
  int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFaultFileMode);
  if (fd < 0) return core::ErrnoError("open " + tmp, errno);
  // The creation mode passes through the umask: set the bits the other
  // agents rely on explicitly.
  core::Status st;
  if (::fchmod(fd, kFaultFileMode) != 0) st = core::ErrnoError("chmod " + tmp, errno);
  if (st) st = writeAll(fd, text, tmp);
  if (::close(fd) != 0 && st) st = core::ErrnoError("close " + tmp, errno);
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0) {
    st = core::ErrnoError("rename " + tmp + " " + path, errno);
  }
  if (!st) ::unlink(tmp.c_str());
  return st;
}

core::Result<std::string> ReadFaultFile(const std::string& path) {
  // O_NOFOLLOW: a link planted in the shared folder must not make the agent
  // read (and log parts of) a file elsewhere. O_NONBLOCK: a FIFO must not
  // hang the reader.
  auto opened = core::OpenPlainFile(path, O_RDONLY | O_NOFOLLOW);
  if (!opened) return opened.error();
  const int fd = *opened;
  auto out = core::ReadAllBounded(fd, kMaxFaultFile, path);
  ::close(fd);
  return out;
}

core::Result<api_client::Event> DecodeFaultFile(std::string_view text) {
  // "null" or a list would decode into an empty event; only an object is a
  // fault.
  size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || text[first] != '{') {
    return core::Error("fault file is not a JSON object");
  }
  api_client::Event e;
  if (auto st = core::record::Decode(text, e); !st) return st.error();
  return e;
}

}  // namespace agents::zel::tracker
