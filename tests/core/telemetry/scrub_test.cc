// Metric-name cleaning: ASCII, UTF-8, leading and repeated separators.
#include <gtest/gtest.h>

#include "core/telemetry/telemetry.h"

namespace core::telemetry {
namespace {

TEST(Scrub, MetricName) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Foo-Bar!", "foo_bar_"},  // a trailing "_" stays
      {"--x", "x"},              // never a leading "_"
      {"a.-b", "a._b"},          // "_" may follow "."
      {"a__b", "a_b"},           // a run of others is one "_"
      {"Q?1.2", "q?1.2"},
      {"-!_ \t", ""},  // all other bytes
      {"", ""},
      {"pgsql.status.xact_commit", "pgsql.status.xact_commit"},
      {"host.queries.q.ABCdef0123", "host.queries.q.abcdef0123"},
      {"a\xc3\xa9z", "a_z"},           // both bytes of é are one run
      {"\xc3\x89tude", "tude"},        // leading multi-byte letter dropped
      {"x\xf0\x9f\x90\x98y", "x_y"},   // a four-byte character
      {"a\x80\xff.b", "a_.b"},         // bytes that are not UTF-8 at all
      {std::string("a\0z", 3), "a_z"},
      {"[", ""},  {"`", ""},  {"{", ""},  {"@", ""},  // neighbours of the letter ranges
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ScrubMetricName(c.in), c.want) << testing::PrintToString(c.in);
  }
}

TEST(Scrub, MetricNameComponent) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"my.db-Name", "my_db_name"},
      {"\xc3\x89" "B", "b"},          // a two-byte UTF-8 letter, then B
      {"x\xc3\x89" "B", "x_b"},
      {".leading.dots", "leading_dots"},
      {"a..b", "a_b"},
      {"Q?1.2", "q?1_2"},
      {"trailing.", "trailing_"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ScrubMetricNameComponent(c.in), c.want) << testing::PrintToString(c.in);
  }
}

TEST(Scrub, DigestNumbers) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"part_2020_01x", "part_?_?x"}, {"123", "?"}, {"", ""}, {"abc", "abc"},
      {"1a2b33c", "?a?b?c"},          {"t\xd9\xa3" "4", "t\xd9\xa3?"},  // only ASCII digits
  };
  for (const auto& c : cases) EXPECT_EQ(DigestNumbers(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace core::telemetry
