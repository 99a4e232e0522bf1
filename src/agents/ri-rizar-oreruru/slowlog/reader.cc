// reader.cc: the local reader: one log file, first line to last.
#include <unistd.h>

#include <string>
#include <string_view>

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
  // A closed queue ends the read: nobody reads any more.
  return parser::ForEachLine(
      fd, [&](std::string_view line) { return lines.Send(std::string(line)); }, skipped);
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
