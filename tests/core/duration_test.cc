// duration_test.cc: the compact text form of time spans, written and read.
#include "core/duration.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Spans under a second use one unit with a fraction; longer ones use hours, minutes and seconds.
// Once a larger unit is written the smaller ones follow even when zero, as in "1m0s", and hours
// are the largest unit, so 100 hours is not split into days. Zeros at the end of a fraction are
// dropped: 5250ms gives "5.25s".
TEST(DurationTest, Format) {
  struct Row {
    core::Duration d;
    std::string want;
  };
  // The smallest int64 has no positive counterpart, so negating it as a signed value would
  // overflow; its text ends in 808 where the largest ends in 807.
  const std::vector<Row> rows = {
      {seconds(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(10), "10ns"},
      {nanoseconds(1500), "1.5\xC2\xB5s"},
      {microseconds(999), "999\xC2\xB5s"},
      {milliseconds(500), "500ms"},
      {microseconds(1500), "1.5ms"},
      {seconds(1), "1s"},
      {milliseconds(2500), "2.5s"},
      {seconds(60), "1m0s"},
      {seconds(80), "1m20s"},
      {minutes(2) + milliseconds(5250), "2m5.25s"},
      {minutes(30), "30m0s"},
      {minutes(5), "5m0s"},
      {hours(1) + minutes(2) + milliseconds(3500), "1h2m3.5s"},
      {hours(100), "100h0m0s"},
      {seconds(-5), "-5s"},
      {milliseconds(-1), "-1ms"},
      {nanoseconds(1) + seconds(1), "1.000000001s"},
      {nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const Row& r : rows) EXPECT_EQ(core::FormatDuration(r.d), r.want) << r.want;
}

TEST(DurationTest, ParseAccepts) {
  struct Row {
    std::string text;
    core::Duration want;
  };
  // Micro is accepted as "us", with the micro sign (C2 B5) and with the Greek letter mu (CE BC),
  // though only the micro sign is ever written. Bare "0" is the one number that needs no unit.
  const std::vector<Row> rows = {
      {"0", seconds(0)},
      {"0s", seconds(0)},
      {"1h2m3.5s", hours(1) + minutes(2) + milliseconds(3500)},
      {"-5s", seconds(-5)},
      {"+5s", seconds(5)},
      {"300ms", milliseconds(300)},
      {"1.5us", nanoseconds(1500)},
      {"1.5\xC2\xB5s", nanoseconds(1500)},
      {"1.5\xCE\xBCs", nanoseconds(1500)},
      {"10ns", nanoseconds(10)},
      {"1m30s", seconds(90)},
      {".5s", milliseconds(500)},
      {"1.s", seconds(1)},
      {"2h45m", minutes(165)},
      {"0.000000001s", nanoseconds(1)},
      {"1.0000000000000000001s", seconds(1)},  // digits past int64 precision are dropped
  };
  for (const Row& r : rows) {
    auto got = core::ParseDuration(r.text);
    // Has to be an ASSERT, because the next line reads the value and a failed parse has none.
    ASSERT_TRUE(got.ok()) << r.text << ": " << got.error().text();
    EXPECT_EQ(got->count(), r.want.count()) << r.text;
  }
  // Every formatted text reads back to the same span.
  const std::vector<core::Duration> spans = {seconds(80), minutes(2) + milliseconds(5250),
                                            nanoseconds(1500), seconds(-5),
                                            hours(7) + nanoseconds(3)};
  for (core::Duration d : spans) {
    auto back = core::ParseDuration(core::FormatDuration(d));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->count(), d.count());
  }
}

TEST(DurationTest, ParseRejects) {
  struct Row {
    std::string text;
    std::string error;
  };
  // A unit runs on to the next digit or point, so spaces become part of it: "1 s" has the unit "
  // s". Overflow is reported as an invalid duration: 3000000h is 1.08e19ns, above the int64 limit
  // of about 9.22e18, and 9223372036854775808ns is just one too many.
  const std::vector<Row> rows = {
      {"", "time: invalid duration \"\""},
      {"x", "time: invalid duration \"x\""},
      {"-", "time: invalid duration \"-\""},
      {"1", "time: missing unit in duration \"1\""},
      {"1s2", "time: missing unit in duration \"1s2\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"1S", "time: unknown unit \"S\" in duration \"1S\""},
      {".s", "time: invalid duration \".s\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"99999999999999999999s", "time: invalid duration \"99999999999999999999s\""},
      {"1 s", "time: unknown unit \" s\" in duration \"1 s\""},
      {"1s ", "time: unknown unit \"s \" in duration \"1s \""},
  };
  for (const Row& r : rows) {
    auto got = core::ParseDuration(r.text);
    ASSERT_FALSE(got.ok()) << r.text;
    EXPECT_EQ(got.error().text(), r.error) << r.text;
  }
}

}  // namespace
