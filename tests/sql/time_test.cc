// time_test.cc: civil arithmetic, zones and the text form of sql::Time.
#include "sql/time.h"

#include <gtest/gtest.h>

#include "core/format.h"

namespace sql {
namespace {

// The loop steps 997 days at a time through about 5,475 years either side of 1970. A round trip
// alone would also pass if both functions were off by the same shift, so the fixed dates after it
// pin day 0 and the leap rules.
TEST(Time, CivilDaysRoundTripAcrossEras) {
  // Guards the era split of the day algorithms for negative years and
  // century leap rules (a fault there shifts BC dates by a day).
  for (int64_t days = -2'000'000; days <= 2'000'000; days += 997) {
    int64_t y = 0;
    unsigned m = 0, d = 0;
    CivilFromDays(days, &y, &m, &d);
    ASSERT_EQ(DaysFromCivil(y, m, d), days) << y << "-" << m << "-" << d;
  }
  EXPECT_EQ(DaysFromCivil(1970, 1, 1), 0);
  // From February 28 to March 1 is 2 days when February 29 exists and 1 day when it does not.
  EXPECT_EQ(DaysFromCivil(2000, 3, 1) - DaysFromCivil(2000, 2, 28), 2);  // 2000 is leap
  EXPECT_EQ(DaysFromCivil(1900, 3, 1) - DaysFromCivil(1900, 2, 28), 1);  // 1900 is not
  EXPECT_EQ(DaysFromCivil(0, 3, 1) - DaysFromCivil(0, 2, 28), 2);        // year 0 (1 BC) is leap
}

TEST(Time, DateRollsOverOutOfRangeFields) {
  struct Case {
    int64_t y;
    int mo, d, h, mi, s;
    int64_t ns;
    const char* want;
  } cases[] = {
      {2021, 13, 1, 0, 0, 0, 0, "2022-01-01 00:00:00 +0000 UTC"},
      {2021, 2, 30, 0, 0, 0, 0, "2021-03-02 00:00:00 +0000 UTC"},
      {2021, 1, 1, 24, 0, 0, 0, "2021-01-02 00:00:00 +0000 UTC"},
      {2021, 1, 1, 0, 0, 60, 0, "2021-01-01 00:01:00 +0000 UTC"},
      {2021, 1, 1, 0, 0, 0, 1'500'000'000, "2021-01-01 00:00:01.5 +0000 UTC"},
      {2021, 0, 1, 0, 0, 0, 0, "2020-12-01 00:00:00 +0000 UTC"},
      {-43, 3, 15, 0, 0, 0, 0, "-043-03-15 00:00:00 +0000 UTC"},
  };
  for (const auto& c : cases) {
    // Excess carries into the next larger field: month 13 of 2021 becomes January 2022, and month
    // 0 counts back to December 2020. The sign takes one of the year's four places, so -43 prints
    // as -043.
    EXPECT_EQ(Time::Date(c.y, c.mo, c.d, c.h, c.mi, c.s, c.ns, Location::UTC()).String(), c.want);
  }
}

TEST(Time, FixedZonesAreInternedAndShowOffsets) {
  auto* a = Location::Fixed("", 7200);
  // Compares pointers, so equal offsets must yield the same object, not just an equal one.
  EXPECT_EQ(a, Location::Fixed("", 7200));
  EXPECT_NE(a, Location::Fixed("", 3600));
  auto t = Time::Date(2021, 3, 30, 12, 34, 56, 500'000'000, a);
  // A zone with an empty name prints its offset where the name would go, hence +0200 twice.
  EXPECT_EQ(t.String(), "2021-03-30 12:34:56.5 +0200 +0200");
  EXPECT_EQ(t.UTC().String(), "2021-03-30 10:34:56.5 +0000 UTC");
  EXPECT_TRUE(t.Equal(t.UTC()));
  // Equal looks at the instant alone, while == also tells zones apart, so the two are not
  // interchangeable.
  EXPECT_FALSE(t == t.UTC());
  // Offsets with seconds keep them.
  auto odd = Time::Date(1900, 1, 1, 0, 0, 0, 0, Location::Fixed("", -(4 * 3600 + 56 * 60 + 2)));
  EXPECT_EQ(odd.Offset(), -(4 * 3600 + 56 * 60 + 2));
  // Local midnight at offset -04:56:02 is 04:56:02 UTC; an offset cut to whole minutes would give
  // second 0.
  EXPECT_EQ(odd.UTC().Fields().second, 2);
}

TEST(Time, NamedZonesFollowDaylightSaving) {
  auto berlin = Location::Load("Europe/Berlin");
  // Must stop the test on failure, because *berlin is dereferenced below.
  ASSERT_TRUE(berlin) << berlin.error().text();
  auto summer = Time::Date(2021, 7, 1, 12, 0, 0, 0, *berlin);
  auto winter = Time::Date(2021, 1, 1, 12, 0, 0, 0, *berlin);
  EXPECT_EQ(summer.Offset(), 7200);
  EXPECT_EQ(winter.Offset(), 3600);
  EXPECT_EQ(summer.String(), "2021-07-01 12:00:00 +0200 CEST");
  EXPECT_EQ(Location::Load("Europe/Berlin").value(), *berlin);
  auto bad = Location::Load("Nowhere/Special");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "unknown time zone Nowhere/Special");
  // Far outside the zone database's years the lookup stays defined.
  auto far = Time::Date(200000, 1, 1, 0, 0, 0, 0, *berlin);
  EXPECT_EQ(far.Fields().year, 200000);
}

TEST(Time, AddDateMovesFebruary29) {
  auto t = Time::Date(2020, 2, 29, 1, 2, 3, 4, Location::UTC());
  // 2021 has no February 29, so the day spills into March 1 instead of being clamped to February
  // 28.
  EXPECT_EQ(t.AddDate(1, 0, 0).String(), "2021-03-01 01:02:03.000000004 +0000 UTC");
  EXPECT_EQ(t.AddDate(0, 1, 0).String(), "2020-03-29 01:02:03.000000004 +0000 UTC");
  // Day 29 - 29 = 0 of February, which is the last day of January.
  EXPECT_EQ(t.AddDate(0, 0, -29).String(), "2020-01-31 01:02:03.000000004 +0000 UTC");
}

TEST(Time, ZeroAndSystemClock) {
  Time z;
  EXPECT_TRUE(z.IsZero());
  // A default Time is the start of year 1, not the Unix epoch.
  EXPECT_EQ(z.String(), "0001-01-01 00:00:00 +0000 UTC");
  auto now = std::chrono::system_clock::now();
  auto t = Time::FromSys(now);
  EXPECT_EQ(t.ToSys(), std::chrono::time_point_cast<std::chrono::system_clock::duration>(now));
  EXPECT_EQ(core::Sprintf("%v", Time::Unix(0, 0)), "1970-01-01 00:00:00 +0000 UTC");
  // A negative nanosecond count borrows a second: -1 ns becomes second -1 plus 999,999,999 ns.
  EXPECT_EQ(Time::Unix(0, -1).String(), "1969-12-31 23:59:59.999999999 +0000 UTC");
}

}  // namespace
}  // namespace sql
