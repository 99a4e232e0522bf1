// slowlog_parser_fuzz.cc: the slow-log parser over arbitrary bytes, split into
// lines at line feeds, with the field readers run on every line too. Checks
// that every event it emits is consistent: its completion is its time stamp
// plus a non-negative duration, and a withheld text has its reason. The line
// scanner must agree with RE2 running the patterns on every line.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agents/ri-rizar-oreruru/slowlog/parser/fields.h"
#include "agents/ri-rizar-oreruru/slowlog/parser/match.h"
#include "agents/ri-rizar-oreruru/slowlog/parser/parser.h"
#include "log/log.h"

namespace slp = agents::ri_rizar_oreruru::slowlog::parser;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  logging::SetLevel(0);  // the per-line warnings would drown the fuzzer's output
  return 0;
}

namespace {

void check(const slp::QueryEvent& e) {
  if (e.Duration() < 0) std::abort();
  if (e.CompletionTimestamp() != e.Timestamp() + std::chrono::nanoseconds(e.Duration())) std::abort();
  if (e.TextIsEmpty() != e.Text().empty()) std::abort();
  if (!e.TextEmptyReason().empty() && !e.Text().empty()) std::abort();
  if (e.SlowQueryFlag() != (e.Duration() >= slp::kSlowQueryNanos)) std::abort();
}

void differential(slp::LineKind kind, std::string_view line) {
  slp::LineMatch a, b;
  const bool ma = slp::MatchLine(kind, line, &a);
  if (ma != slp::MatchLineRE2(kind, line, &b)) std::abort();
  if (!ma) return;
  for (int i = 0; i <= slp::LineMatch::kGroups; ++i) {
    if (a.g[i].data() != b.g[i].data() || a.g[i].size() != b.g[i].size()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  slp::Events out(slp::kEventsCapacity);
  slp::Parser p(out);
  size_t start = 0;
  while (start <= in.size()) {
    size_t nl = in.find('\n', start);
    if (nl == std::string_view::npos) nl = in.size();
    std::string_view line = in.substr(start, nl - start);
    differential(slp::LineKind::kStatement, line);
    differential(slp::LineKind::kDuration, line);
    (void)slp::LineSummary(line);
    (void)slp::ParseDurationNanos(slp::TrimSpace(line));
    if (line.size() >= 19) (void)slp::ParseLogTime(line.substr(0, 19));
    p.Line(line);
    // At most one event per line: draining keeps the send from waiting.
    while (auto ev = out.TryReceive()) check(**ev);
    start = nl + 1;
  }
  return 0;
}
