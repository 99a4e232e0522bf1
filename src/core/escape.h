// escape.h: text written unquoted into a one-line record, with the escapes of
// the formatter's %q for what would not show as itself (defined in format.cc,
// beside the quoting it shares).
#pragma once

#include <string>
#include <string_view>

namespace core {

// Appends text as it is, except control characters other than tab, invisible
// separators (U+0085, U+2028, ...) and each byte of invalid UTF-8, which take
// the %q escapes (\r, \x1b, \u2028, \xff). A line feed stays, followed by
// `continuation` unless the line after it already begins with a blank or a
// tab (a stack's indented frames, written as they are) or the text ends
// there: so no line of the text can begin at the margin, where it would read
// as a record of its own. Quotes and backslashes stay as they are, so the
// text remains readable.
void AppendEscapedUnquoted(std::string& out, std::string_view s, std::string_view continuation);

}  // namespace core
