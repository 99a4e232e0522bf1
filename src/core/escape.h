// escape.h: text written unquoted into a one-line record, with the escapes of
// the formatter's %q for what would not show as itself (defined in format.cc,
// beside the quoting it shares).
#pragma once

#include <string>
#include <string_view>

namespace core {

// Appends text as it is, except control characters other than tab, invisible
// separators (U+0085, U+2028, ...) and each byte of invalid UTF-8, which take
// the %q escapes (\r, \x1b, \u2028, \xff), and each line feed, which becomes
// `line_feed`. Quotes and backslashes stay as they are, so the text remains
// readable; nothing in it can end the record it is written into unless
// `line_feed` does.
void AppendEscapedUnquoted(std::string& out, std::string_view s, std::string_view line_feed);

}  // namespace core
