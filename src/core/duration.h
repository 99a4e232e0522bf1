// duration.h: time spans and their compact text form ("1h2m3.5s", "500ms").
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/result.h"

namespace core {

using Duration = std::chrono::nanoseconds;

// Hours, minutes and fractional seconds with unit letters, trailing zeros of
// the fraction left out: "1m0s", "2m5.25s", "1h2m3.5s", "-5s", "0s". Spans
// under a second use the largest fitting unit of ms, µs and ns: "500ms",
// "1.5µs", "10ns".
std::string FormatDuration(Duration d);
// Appends FormatDuration(d) to out.
void AppendDuration(std::string& out, Duration d);

// Reads one or more decimal numbers, each with an optional fraction and a unit
// (ns, us, µs, μs, ms, s, m, h), after an optional sign: "1h2m3.5s", "-5s",
// "300ms", "1.5us", "10ns". "0" alone is zero. Errors read
// `time: invalid duration "x"`, `time: missing unit in duration "1"` and
// `time: unknown unit "d" in duration "1d"`.
Result<Duration> ParseDuration(std::string_view s);

}  // namespace core
