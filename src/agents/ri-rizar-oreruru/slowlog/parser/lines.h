// lines.h: splitting a log file into the parser's lines.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "agents/ri-rizar-oreruru/slowlog/parser/parser.h"
#include "core/error.h"
#include "core/result.h"

namespace agents::ri_rizar_oreruru::slowlog::parser {

// The longest line, with its line end, that a log reader accepts: a longer
// one is a read error rather than a buffer that grows with the input.
inline constexpr size_t kMaxLogLine = 64 * 1024;

// Returned when a line passes kMaxLogLine.
const core::Error& ErrLineTooLong();

// Reads the file descriptor to its end and calls `fn` with every line (a view
// valid during the call) until it returns false. Line rules as SendLines.
core::Status ForEachLine(int fd, const std::function<bool(std::string_view)>& fn);

// Reads the file descriptor to its end and sends every line on `out`, waiting
// while it is full: a line ends at a line feed, a carriage return before it
// is dropped, a last line without a line feed counts, and empty lines are
// sent too (they reset the parser). Does not close `out`. Fails on a read
// error or a line longer than kMaxLogLine; stops quietly when `out` is closed.
core::Status SendLines(int fd, Lines& out);

}  // namespace agents::ri_rizar_oreruru::slowlog::parser
