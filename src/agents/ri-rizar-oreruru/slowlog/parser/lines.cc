// lines.cc: a fixed buffer over read(2), one line at a time.
#include "agents/ri-rizar-oreruru/slowlog/parser/lines.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

#include "core/format.h"

namespace agents::ri_rizar_oreruru::slowlog::parser {

const core::Error& ErrLineTooLong() {
  static const core::Error e = core::Error::Sentinel(core::Sprintf("log line longer than %d bytes", kMaxLogLine));
  return e;
}

core::Status ForEachLine(int fd, const std::function<bool(std::string_view)>& fn) {
  // Twice the line limit, so a whole maximal line always fits after the
  // unread rest is moved to the front.
  constexpr size_t kBuf = 2 * kMaxLogLine;
  auto buf = std::make_unique<char[]>(kBuf);
  size_t begin = 0, end = 0;
  bool eof = false;
  for (;;) {
    // Every complete line in the buffer.
    while (begin < end) {
      const char* nl = static_cast<const char*>(std::memchr(buf.get() + begin, '\n', end - begin));
      if (nl == nullptr) break;
      size_t len = nl - (buf.get() + begin);
      if (len + 1 > kMaxLogLine) return ErrLineTooLong();
      std::string_view line(buf.get() + begin, len);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!fn(line)) return core::Ok();
      begin += len + 1;
    }
    if (end - begin >= kMaxLogLine) return ErrLineTooLong();
    if (eof) {
      if (begin < end) {
        std::string_view line(buf.get() + begin, end - begin);
        if (line.back() == '\r') line.remove_suffix(1);
        fn(line);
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
      return core::Error(core::Sprintf("read log: %s", std::strerror(errno)));
    }
    if (n == 0) eof = true;
    end += static_cast<size_t>(n);
  }
}

}  // namespace agents::ri_rizar_oreruru::slowlog::parser

namespace agents::ri_rizar_oreruru::slowlog::parser {

core::Status SendLines(int fd, Lines& out) {
  return ForEachLine(fd, [&out](std::string_view line) { return out.Send(std::string(line)); });
}

}  // namespace agents::ri_rizar_oreruru::slowlog::parser
