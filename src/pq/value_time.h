// value_time.h: the time decoders that value.cc dispatches to (inside the
// package only).
#pragma once

#include <string_view>

#include "sql/driver.h"
#include "sql/time.h"

namespace pq {

// A date, timestamp or timestamptz field: "infinity" and "-infinity" stay the
// received bytes; anything else must parse (ParseTimestamp), else it raises
// the parser's error unprefixed.
void DecodeTimestampText(const sql::Location* loc, std::string_view s, sql::Value* out);

// A time (with_zone false) or timetz field as a time on 1 January of year 0
// (2 January for 24:00). Raises "pq: decode: <reason>".
sql::Time ParseTimeOfDay(std::string_view s, bool with_zone);

}  // namespace pq
