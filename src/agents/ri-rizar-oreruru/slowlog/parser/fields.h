// fields.h: reading the parts of a slow-log line that the patterns capture
// (time stamp, duration, trimmed names), and the one form in which a line may
// appear in the agent's own log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agents/proto/query/query_event.h"

namespace agents::ri_rizar_oreruru::slowlog::parser {

// Trims Unicode white space (U+0085 and U+00A0 among it) at both ends.
// Bytes that are not valid UTF-8 are not white space.
std::string_view TrimSpace(std::string_view s);

// "2006-01-02 15:04:05" in UTC: a single blank between date and time, every
// field in range (no second 60, no 31 February), and an instant that the
// nanosecond clock can hold. Never the local zone.
std::optional<agents::proto::query::TimePoint> ParseLogTime(std::string_view text);

// Milliseconds as the server writes them ("2.500", trimmed already) to whole
// nanoseconds, truncated. A plain decimal is converted exactly (a binary
// product would turn 1.005 ms into 1004999 ns); other float forms ("1e3") go
// through a double. Negative values, NaN, infinities and results beyond
// int64 are refused; -0 and 0 give 0.
std::optional<int64_t> ParseDurationNanos(std::string_view text);

// The backend process id of a line the server wrote with the prefix
// ("2020-05-01 10:00:00 UTC:h(1):u@d:[4711]:" gives "4711"): the digits of the
// first ":[digits]:" after the zone. Empty for a line without that prefix,
// such as the continuation lines of a message.
std::string_view PrefixBackend(std::string_view line);

// What the agent's log may show of a log line: the server-written prefix up
// to and including its level word ("2020-05-01 10:00:00 UTC:h(1):u@d:[7]:LOG:")
// and the line's length. The statement after the prefix may hold literals
// and passwords, so it is never shown; a line without a recognisable prefix
// shows only its length.
std::string LineSummary(std::string_view line);

}  // namespace agents::ri_rizar_oreruru::slowlog::parser
