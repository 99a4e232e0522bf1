// lines.h: splitting a log file into the parser's lines.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "agents/ri-rizar-oreruru/slowlog/parser/parser.h"
#include "core/result.h"

namespace agents::ri_rizar_oreruru::slowlog::parser {

// The longest line, with its line end, that a log reader reads whole: a
// longer one is skipped rather than read into a buffer that grows with the
// input.
inline constexpr size_t kMaxLogLine = 64 * 1024;

// Reads the file descriptor to its end and calls `line` with every line (a
// view valid during the call) until it returns false: a line ends at a line
// feed, a carriage return before it is dropped, a last line without a line
// feed counts, and empty lines are given too (they reset the parser).
//
// A line longer than kMaxLogLine with its line end is skipped: `skipped` is
// called with its length (without the line end), then, when a line feed ended
// it, `line` with kSkippedLineMark and its first kSkippedHead bytes in its
// place, so the parser ends the wait of that line's backend only. One long
// statement (a big IN list) thus costs its own event, never the reading.
// Returns the read error, if any; a `line` returning false ends it quietly.
core::Status ForEachLine(int fd, const std::function<bool(std::string_view)>& line,
                         const std::function<void(size_t)>& skipped);

}  // namespace agents::ri_rizar_oreruru::slowlog::parser
