// slowlog_reader_fuzz.cc: ReadLocalLog over arbitrary bytes: every line sent
// is within the limit, holds no line feed, and the bytes are accounted for.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "agents/ri-rizar-oreruru/slowlog/parser/lines.h"
#include "agents/ri-rizar-oreruru/slowlog/slowlog.h"
#include "log/log.h"

namespace sl = agents::ri_rizar_oreruru::slowlog;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    logging::SetLevel(0);
    return true;
  }();
  (void)quiet;
  int fd = memfd_create("slowlog", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
  lseek(fd, 0, SEEK_SET);
  sl::Lines lines(sl::parser::kLinesCapacity);
  auto st = sl::ReadLocalLog(fd, lines);
  close(fd);
  if (!st.ok()) std::abort();
  lines.Close();
  size_t total = 0;
  while (auto l = lines.Receive()) {
    if (l->size() + 1 > sl::parser::kMaxLogLine) std::abort();
    if (l->find('\n') != std::string::npos) std::abort();
    total += l->size();
  }
  if (total > size) std::abort();
  return 0;
}
