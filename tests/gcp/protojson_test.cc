// protojson_test.cc: proto3 JSON records: times with 0 to 9 fraction digits,
// int64 as text, "NaN" doubles, and corrupt answers.
#include "gcp/protojson.h"

#include <gtest/gtest.h>

#include <cmath>

namespace gcp {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

core::WallTime At(int64_t s, int64_t ns = 0) {
  return core::WallTime(std::chrono::duration_cast<core::WallTime::duration>(seconds(s) + nanoseconds(ns)));
}

TEST(Timestamp, ZeroToNineFractionDigitsAndOffsets) {
  const int64_t base = 1714557807;  // 2024-05-01T10:03:27Z
  struct Case {
    const char* text;
    core::WallTime want;
  } cases[] = {
      {"2024-05-01T10:03:27Z", At(base)},
      {"2024-05-01T10:03:27.1Z", At(base, 100000000)},
      {"2024-05-01T10:03:27.12Z", At(base, 120000000)},
      {"2024-05-01T10:03:27.123Z", At(base, 123000000)},
      {"2024-05-01T10:03:27.123456Z", At(base, 123456000)},
      {"2024-05-01T10:03:27.123456789Z", At(base, 123456789)},
      {"2024-05-01T12:03:27+02:00", At(base)},
      {"2024-05-01T09:33:27.5-00:30", At(base, 500000000)},
      {"2024-02-29T00:00:00Z", At(1709164800)},
  };
  for (const auto& c : cases) {
    auto t = ParseTimestamp(c.text);
    ASSERT_TRUE(t) << c.text << ": " << t.error().text();
    EXPECT_EQ(*t, c.want) << c.text;
  }
  EXPECT_EQ(FormatTimestamp(At(base)), "2024-05-01T10:03:27Z");
  EXPECT_EQ(FormatTimestamp(At(base, 120000000)), "2024-05-01T10:03:27.12Z");
}

TEST(Timestamp, MalformedTimesAreErrors) {
  for (const char* bad : {"", "2024-05-01", "2024-05-01T10:03:27", "2024-05-01T10:03:27.Z",
                          "2024-05-01T10:03:27.1234567890Z", "2024-13-01T10:03:27Z", "2023-02-29T00:00:00Z",
                          "2024-05-01T24:00:00Z", "2024-05-01 10:03:27Z", "2024-05-01T10:03:27Zjunk",
                          "2024-05-01T10:03:27+0200", "20x4-05-01T10:03:27Z"}) {
    EXPECT_FALSE(ParseTimestamp(bad)) << bad;
  }
  // Well formed, but outside the years the clock holds (1677 to 2262).
  for (const char* far : {"9999-12-31T23:59:59Z", "2262-04-12T00:00:00Z", "0001-01-01T00:00:00Z",
                          "1677-09-21T00:12:43Z"}) {
    EXPECT_FALSE(ParseTimestamp(far)) << far;
  }
  EXPECT_TRUE(ParseTimestamp("2262-04-11T23:47:16Z"));
  EXPECT_TRUE(ParseTimestamp("1677-09-21T00:12:44Z"));
}

// Enums come as names or, as proto3 JSON allows, as numbers; a number is
// read as the name it stands for, one outside the table as its decimal
// text. A number was refused, failing the whole page (for descriptors, the
// collector for the run); another kind of value still is.
TEST(Enums, NamesOrNumbers) {
  struct Case {
    const char* json;
    const char* kind;
    const char* type;
  } cases[] = {
      {R"({"metricKind":"GAUGE","valueType":"DOUBLE"})", "GAUGE", "DOUBLE"},
      {R"({"metricKind":1,"valueType":3})", "GAUGE", "DOUBLE"},
      {R"({"metricKind":2,"valueType":2})", "DELTA", "INT64"},
      {R"({"metricKind":3,"valueType":1})", "CUMULATIVE", "BOOL"},
      {R"({"metricKind":0,"valueType":5})", "METRIC_KIND_UNSPECIFIED", "DISTRIBUTION"},
      {R"({"metricKind":7,"valueType":-1})", "7", "-1"},
      {R"({})", "", ""},
  };
  for (const auto& c : cases) {
    auto d = ParseMetricDescriptor(core::Json::parse(c.json));
    ASSERT_TRUE(d) << c.json << ": " << d.error().text();
    EXPECT_EQ(d->metric_kind, c.kind) << c.json;
    EXPECT_EQ(d->value_type, c.type) << c.json;
    auto ts = ParseTimeSeries(core::Json::parse(c.json));
    ASSERT_TRUE(ts) << c.json << ": " << ts.error().text();
    EXPECT_EQ(ts->metric_kind, c.kind) << c.json;
    EXPECT_EQ(ts->value_type, c.type) << c.json;
  }
  for (const char* bad : {R"({"metricKind":1.5})", R"({"valueType":true})", R"({"metricKind":["GAUGE"]})"}) {
    EXPECT_FALSE(ParseMetricDescriptor(core::Json::parse(bad))) << bad;
    EXPECT_FALSE(ParseTimeSeries(core::Json::parse(bad))) << bad;
  }
}

TEST(TypedValue, Proto3JsonForms) {
  auto v = ParseTypedValue(core::Json::parse(R"({"int64Value":"9007199254740993"})"));
  ASSERT_TRUE(v);
  ASSERT_TRUE(v->IsInt64());
  EXPECT_EQ(std::get<int64_t>(v->v), 9007199254740993LL);  // beyond a double's exact range
  v = ParseTypedValue(core::Json::parse(R"({"doubleValue":"NaN"})"));
  ASSERT_TRUE(v && v->IsDouble());
  EXPECT_TRUE(std::isnan(std::get<double>(v->v)));
  v = ParseTypedValue(core::Json::parse(R"({"doubleValue":0.37})"));
  ASSERT_TRUE(v && v->IsDouble());
  EXPECT_DOUBLE_EQ(std::get<double>(v->v), 0.37);
  // A double may come as a string holding the number (proto3 JSON).
  for (auto [text, want] : {std::pair{"1.5", 1.5}, std::pair{"-2e3", -2000.0}, std::pair{"0", 0.0}}) {
    v = ParseTypedValue(core::Json{{"doubleValue", text}});
    ASSERT_TRUE(v && v->IsDouble()) << text;
    EXPECT_EQ(std::get<double>(v->v), want) << text;
  }
  v = ParseTypedValue(core::Json::parse(R"({"boolValue":true})"));
  ASSERT_TRUE(v && v->IsBool());
  v = ParseTypedValue(core::Json::parse(R"({"distributionValue":{"count":"3"}})"));
  ASSERT_TRUE(v);
  EXPECT_TRUE(std::holds_alternative<TypedValue::Other>(v->v));
  for (const char* bad : {R"({"int64Value":"12x"})", R"({"int64Value":""})", R"({"doubleValue":"nan"})",
                          R"({"doubleValue":"inf"})", R"({"doubleValue":"1.5x"})", R"({"doubleValue":"1e999"})",
                          R"({"doubleValue":"+1"})", R"({"doubleValue":""})",
                          R"({"boolValue":"true"})", R"([1])"}) {
    EXPECT_FALSE(ParseTypedValue(core::Json::parse(bad))) << bad;
  }
}

TEST(TimeSeries, GaugeIntervalWithOnlyEndStartsThere) {
  auto ts = ParseTimeSeries(core::Json::parse(R"({
    "metric": {"type": "cloudsql.googleapis.com/database/up"},
    "resource": {"type": "cloudsql_database"},
    "metricKind": "GAUGE", "valueType": "INT64",
    "points": [{"interval": {"endTime": "2024-05-01T10:03:27Z"}, "value": {"int64Value": "1"}}]})"));
  ASSERT_TRUE(ts) << ts.error().text();
  EXPECT_EQ(ts->metric_type, "cloudsql.googleapis.com/database/up");
  ASSERT_EQ(ts->points.size(), 1u);
  EXPECT_EQ(ts->points[0].interval->start, ts->points[0].interval->end);
}

// Every byte of a valid answer replaced in turn: each result is a value or
// an error, never a crash or a read past the text.
TEST(TimeSeries, CorruptBytesGiveErrorsNotCrashes) {
  const std::string good = R"({"metric":{"type":"a/b"},"metricKind":"DELTA","valueType":"DOUBLE","points":[{"interval":{"startTime":"2024-05-01T10:03:00Z","endTime":"2024-05-01T10:04:00.5Z"},"value":{"doubleValue":"NaN"}}]})";
  ASSERT_TRUE(ParseTimeSeries(core::Json::parse(good)));
  int errors = 0;
  for (size_t i = 0; i < good.size(); ++i) {
    for (char b : {'\0', '"', '9', 'x', '{'}) {
      std::string s = good;
      s[i] = b;
      auto j = core::ParseJson(s);
      if (!j) continue;
      if (!ParseTimeSeries(*j)) ++errors;
    }
  }
  EXPECT_GT(errors, 0);
}

}  // namespace
}  // namespace gcp
