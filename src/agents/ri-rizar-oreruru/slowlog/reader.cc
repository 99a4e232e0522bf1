// reader.cc: the local reader: one log file, first line to last.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include <unistd.h>

#include "agents/ri-rizar-oreruru/slowlog/parser/lines.h"
#include "agents/ri-rizar-oreruru/slowlog/slowlog.h"
#include "core/format.h"
#include "log/log.h"

namespace agents::ri_rizar_oreruru::slowlog {
namespace {

void skipped(size_t n) {
  // One long statement (a big IN list) must not stop all monitoring: the
  // line is dropped, with its length only (never its text).
  logging::Warnf("slow-log line of %d bytes skipped: longer than %d bytes with its line end", n,
                 parser::kMaxLogLine);
}

}  // namespace

core::Status ReadLocalLog(int fd, Lines& lines) {
  std::string cur;
  bool skipping = false;
  size_t skipped_len = 0;
  std::string buf(64 * 1024, '\0');
  auto emit = [&]() -> bool {
    if (!cur.empty() && cur.back() == '\r') cur.pop_back();
    bool ok = lines.Send(std::move(cur));
    cur.clear();
    return ok;
  };
  for (;;) {
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Error(core::Sprintf("read slow log: %s", std::strerror(errno)));
    }
    if (n == 0) break;
    std::string_view data(buf.data(), static_cast<size_t>(n));
    while (!data.empty()) {
      size_t lf = data.find('\n');
      const bool ended = lf != std::string_view::npos;
      std::string_view seg = data.substr(0, ended ? lf : data.size());
      data.remove_prefix(ended ? lf + 1 : data.size());
      if (skipping) {
        skipped_len += seg.size();
      } else if (cur.size() + seg.size() + 1 > parser::kMaxLogLine) {
        skipping = true;
        skipped_len = cur.size() + seg.size();
        // The line's start names its backend: kept for the parser.
        cur.append(seg.substr(0, parser::kSkippedHead));
        cur.resize(std::min(cur.size(), parser::kSkippedHead));
        cur.insert(cur.begin(), parser::kSkippedLineMark);
      } else {
        cur.append(seg);
      }
      if (!ended) continue;
      if (skipping) {
        skipped(skipped_len);
        skipping = false;
        skipped_len = 0;
        // Its mark and first bytes in its place: the parser drops the
        // statement the skipped line started or continued, not sent without
        // it (a multi-line INSERT whose big value was skipped would count as
        // a different, cut-off statement), and only that backend's.
        if (!lines.Send(std::move(cur))) return core::Ok();
        cur.clear();
        continue;
      }
      if (!emit()) return core::Ok();  // the queue was closed: nobody reads any more
    }
  }
  if (skipping) {
    skipped(skipped_len);
  } else if (!cur.empty()) {
    (void)emit();
  }
  return core::Ok();
}

void LocalReaderTask(int fd, Lines lines, core::Chan<bool> drained, const std::function<void()>& interrupt) {
  auto st = ReadLocalLog(fd, lines);
  if (!st) logging::Fatal(st.error().text());
  close(fd);
  lines.Close();
  // Whatever was read reaches the metrics before the agent stops.
  (void)drained.Receive();
  logging::Println("Slow-log consumed, exiting");
  if (interrupt) interrupt();
}

}  // namespace agents::ri_rizar_oreruru::slowlog
