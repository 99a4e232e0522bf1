// lines.cc: a fixed buffer over read(2), one line at a time.
#include "agents/ri-rizar-oreruru/slowlog/parser/lines.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "core/format.h"

namespace agents::ri_rizar_oreruru::slowlog::parser {

core::Status ForEachLine(int fd, const std::function<bool(std::string_view)>& line,
                         const std::function<void(size_t)>& skipped) {
  // Twice the line limit, so a whole maximal line always fits after the
  // unread rest is moved to the front.
  constexpr size_t kBuf = 2 * kMaxLogLine;
  auto buf = std::make_unique<char[]>(kBuf);
  size_t begin = 0, end = 0;
  bool eof = false;
  // The line being skipped: its mark and first bytes, and its length so far.
  bool skipping = false;
  std::string head;
  size_t skipped_len = 0;
  const auto startSkip = [&](size_t len) {
    head.assign(1, kSkippedLineMark);
    head.append(buf.get() + begin, std::min(len, kSkippedHead));
    skipped_len = len;
    skipping = true;
  };
  for (;;) {
    // Every complete line in the buffer.
    while (begin < end) {
      const char* nl = static_cast<const char*>(std::memchr(buf.get() + begin, '\n', end - begin));
      if (nl == nullptr) break;
      size_t len = nl - (buf.get() + begin);
      if (skipping) {
        skipped_len += len;
      } else if (len + 1 > kMaxLogLine) {
        startSkip(len);
      }
      begin += len + 1;
      if (skipping) {
        skipping = false;
        skipped(skipped_len);
        if (!line(head)) return core::Ok();
        continue;
      }
      std::string_view l(nl - len, len);
      if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      if (!line(l)) return core::Ok();
    }
    // No line feed in what is left: past the limit, the line is skipped and
    // only counted until its end.
    if (skipping) {
      skipped_len += end - begin;
      begin = end;
    } else if (end - begin >= kMaxLogLine) {
      startSkip(end - begin);
      begin = end;
    }
    if (eof) {
      if (skipping) {
        skipped(skipped_len);
      } else if (begin < end) {
        std::string_view l(buf.get() + begin, end - begin);
        if (l.back() == '\r') l.remove_suffix(1);
        line(l);
      }
      return core::Ok();
    }
    if (begin > 0) {
      std::memmove(buf.get(), buf.get() + begin, end - begin);
      end -= begin;
      begin = 0;
    }
    ssize_t n = ::read(fd, buf.get() + end, kBuf - end);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Error(core::Sprintf("read slow log: %s", std::strerror(errno)));
    }
    if (n == 0) eof = true;
    end += static_cast<size_t>(n);
  }
}

}  // namespace agents::ri_rizar_oreruru::slowlog::parser
