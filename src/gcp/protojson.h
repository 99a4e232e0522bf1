// protojson.h: the Monitoring API's records as its REST answers carry them
// (proto3 JSON): RFC 3339 times with 0 to 9 fraction digits, 64-bit integers
// as texts, doubles that may be "NaN" or "Infinity".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "core/result.h"

namespace gcp {

// "2024-05-01T10:03:27.123456789Z" or with a "+hh:mm"/"-hh:mm" offset.
core::Result<core::WallTime> ParseTimestamp(std::string_view text);
// UTC with "Z", the fraction only when not zero (as the API writes it).
std::string FormatTimestamp(core::WallTime t);

struct MetricDescriptor {
  std::string type;
  std::string unit;
  std::string value_type;   // "DOUBLE", "INT64", ...; "" when absent
  std::string metric_kind;  // "GAUGE", "DELTA", "CUMULATIVE"; "" when absent
};

// A point's value: which member the answer set decides the alternative;
// a distribution (or any kind we do not read) is kOther.
struct TypedValue {
  struct Other {};
  std::variant<std::monostate, double, int64_t, bool, std::string, Other> v;
  bool IsDouble() const { return std::holds_alternative<double>(v); }
  bool IsInt64() const { return std::holds_alternative<int64_t>(v); }
  bool IsBool() const { return std::holds_alternative<bool>(v); }
};

struct TimeInterval {
  std::optional<core::WallTime> start;
  std::optional<core::WallTime> end;
};

struct Point {
  std::optional<TimeInterval> interval;
  std::optional<TypedValue> value;
};

struct TimeSeries {
  std::string metric_type;
  std::string resource_type;
  std::string metric_kind;
  std::string value_type;
  std::vector<Point> points;
};

// Each fails on a member of the wrong JSON type or an unreadable time or
// number: an answer we cannot read is not guessed at.
core::Result<MetricDescriptor> ParseMetricDescriptor(const core::Json& j);
core::Result<TypedValue> ParseTypedValue(const core::Json& j);
core::Result<Point> ParsePoint(const core::Json& j);
core::Result<TimeSeries> ParseTimeSeries(const core::Json& j);

}  // namespace gcp
