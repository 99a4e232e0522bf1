// fields_test.cc: time stamps, durations, trimming and the log-safe summary.
#include "agents/ri-rizar-oreruru/slowlog/parser/fields.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

namespace agents::ri_rizar_oreruru::slowlog::parser {
namespace {

using agents::proto::query::TimePoint;

// Trimming has to go by whole UTF-8 sequences: \xa0 is the second byte of U+00A0 but must stay
// when it stands alone, so testing single bytes against a set of blanks would damage text. Blanks
// inside the text are kept.
TEST(TrimSpace, UnicodeSpaceAtBothEnds) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  a b\t", "a b"},
      {"\xc2\x85x\xc2\xa0", "x"},             // U+0085, U+00A0
      {"\xe3\x80\x80x\xe2\x80\x8a", "x"},     // U+3000, U+200A
      {"\xa0x\xa0", "\xa0x\xa0"},             // lone continuation bytes are not spaces
      {"x\xc2", "x\xc2"},                     // a cut sequence is not a space
      {"\xc3\xa9 ", "\xc3\xa9"},              // a letter before a blank stays
      {"", ""},
      {" \xc2\xa0 ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

// Years 1000 and 9999 are well formed yet refused, so the accepted years are bounded at both ends,
// while 1960 shows that times before the epoch are fine.
TEST(ParseLogTime, RangesAndUtc) {
  // The local zone must not matter.
  setenv("TZ", "Asia/Kolkata", 1);
  // Makes the C library take up the new TZ. Kolkata is 5:30 ahead of UTC, so a conversion by local
  // time would turn 10:00 into 04:30 and fail below.
  tzset();
  using std::chrono::sys_days;
  // Midnight UTC from calendar arithmetic alone, so the expected values do not depend on TZ.
  auto day = [](int y, unsigned m, unsigned d) {
    return TimePoint(sys_days(std::chrono::year(y) / m / d).time_since_epoch());
  };
  EXPECT_EQ(ParseLogTime("2020-05-01 10:00:00"), day(2020, 5, 1) + std::chrono::hours(10));
  EXPECT_EQ(ParseLogTime("2020-02-29 23:59:59"), day(2020, 2, 29) + std::chrono::seconds(86399));
  // An optional equals a plain value only when it holds one, so the epoch must come back as a
  // result and not as a failure.
  EXPECT_EQ(ParseLogTime("1970-01-01 00:00:00"), TimePoint());
  EXPECT_EQ(ParseLogTime("1960-01-01 00:00:00"), day(1960, 1, 1));
  // Fields out of range must be refused, not carried over as timegm would do, which turns
  // 2020-02-31 into 2 March.
  for (const char* bad : {"2021-02-29 00:00:00", "2020-02-31 00:00:00", "2020-13-01 00:00:00",
                          "2020-00-01 00:00:00", "2020-01-00 00:00:00", "2020-01-01 24:00:00",
                          "2020-01-01 00:60:00", "2020-01-01 00:00:60", "2020-01-01\t00:00:00",
                          "2020-01-01 00:00:0", "2020-01-01T00:00:00", "9999-01-01 00:00:00",
                          "1000-01-01 00:00:00", "2020-01-01 0a:00:00", ""}) {
    EXPECT_FALSE(ParseLogTime(bad).has_value()) << bad;
  }
  // The environment belongs to the whole process, so the zone would otherwise leak into later
  // tests.
  unsetenv("TZ");
  tzset();
}

// Milliseconds as text become whole nanoseconds, so 2.500 gives 2500000. The sign counts before
// truncation: -0.0000001 is refused although it would truncate to 0, while -0 passes. One
// nanosecond past INT64_MAX is refused rather than wrapped.
TEST(ParseDurationNanos, Table) {
  struct Case {
    const char* in;
    std::optional<int64_t> want;
  } cases[] = {
      {"2.500", 2'500'000},
      {"1.005", 1'005'000},  // a double product would give 1004999
      {"0.001", 1'000},
      {"0.0000019", 1},      // truncated, not rounded
      {"0", 0},
      {"0.000", 0},
      {"-0.000", 0},
      {"-0", 0},
      {"1000", 1'000'000'000},
      {"999.999999", 999'999'999},
      {"+1.5", 1'500'000},
      {"1.", 1'000'000},
      {".5", 500'000},
      {"1e3", 1'000'000'000},
      {"2.5E-3", 2'500},
      {"9223372036854.775807", INT64_MAX},
      {"9223372036854.775808", std::nullopt},
      {"9223372036855", std::nullopt},
      {"1e13", std::nullopt},
      {"1e400", std::nullopt},
      {"-1.0", std::nullopt},
      {"-0.0000001", std::nullopt},
      {"-1e-9", std::nullopt},
      {"nan", std::nullopt},
      {"NaN", std::nullopt},
      {"inf", std::nullopt},
      {"+Inf", std::nullopt},
      {"-inf", std::nullopt},
      {"infinity", std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"1.2.3", std::nullopt},
      {"12 ", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseDurationNanos(c.in), c.want) << c.in;
}

// The quoted part ends with the level word's colon, and the count covers the whole line, prefix
// included. A line without the full prefix shows nothing but its length, since any of it may be
// statement text.
TEST(LineSummary, PrefixAndLengthOnly) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"2020-05-01 10:00:00 UTC:10.0.0.5(51234):app@shop:[4711]:LOG:  statement: SELECT 'pw'",
       "\"2020-05-01 10:00:00 UTC:10.0.0.5(51234):app@shop:[4711]:LOG:\" (84 bytes)"},
      {"2020-05-01 10:00:00 UTC:[local]:app@shop:[4711]:ERROR:  x",
       "\"2020-05-01 10:00:00 UTC:[local]:app@shop:[4711]:ERROR:\" (57 bytes)"},
      {"ALTER USER bob PASSWORD 'pw';", "\"\" (29 bytes)"},
      // A blank before the level word: not the server's prefix shape.
      {"2020-05-01 10:00:00 UTC:SELECT 'pw' :[1]:LOG: x", "\"\" (47 bytes)"},
      {"", "\"\" (0 bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(LineSummary(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace agents::ri_rizar_oreruru::slowlog::parser
