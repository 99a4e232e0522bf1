// Ts arithmetic, wrap-around and the repeatable second within a period.
#include "core/ts/ts.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/format.h"

namespace core::ts {
namespace {

TEST(Ts, PeriodArithmetic) {
  struct Case {
    uint32_t t, p, floor, ceil;
  } cases[] = {
      {125, 60, 120, 180}, {120, 60, 120, 120}, {121, 60, 120, 180},
      {0, 60, 0, 0},       {59, 1, 59, 59},     {4294967295u, 60, 4294967280u, 4294967280u + 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.t << " period " << c.p);
    EXPECT_EQ(Ts(c.t).Floor(c.p).Seconds(), c.floor);
    // Ceil of the last seconds of the range wraps, as the stored form does.
    EXPECT_EQ(Ts(c.t).Ceil(c.p).Seconds(), c.ceil);
  }
}

TEST(Ts, ZeroPeriodLeavesTheSecondInsteadOfDividingByZero) {
  EXPECT_EQ(Ts(125).Floor(0).Seconds(), 125u);
  EXPECT_EQ(Ts(125).Ceil(0).Seconds(), 125u);
  EXPECT_EQ(Ts(125).RandomlyWithinNext(0).Seconds(), 125u);
}

TEST(Ts, ArithmeticWrapsAt32Bits) {
  EXPECT_EQ(Ts(4294967295u).Add(2).Seconds(), 1u);
  EXPECT_EQ(Ts(1).Sub(Ts(2)).Seconds(), 4294967295u);
  EXPECT_EQ(Ts(10).Sub(Ts(4)).Seconds(), 6u);
}

// A due second no further ahead than the longest wait is awaited; one
// further ahead means the wall clock was set back, and is not.
TEST(Ts, AwaitsOnlyWithinTheLongestWait) {
  struct Case {
    uint32_t t, due, longest;
    bool want;
  } cases[] = {
      {100, 160, 60, true},   {100, 161, 60, false},  // set back by a second or more
      {100, 100, 60, false},  {101, 100, 60, false},  // due, or past it
      {100, 100 + 86'400, 119, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Ts(c.t).Awaits(Ts(c.due), c.longest), c.want) << c.t << " due " << c.due << " longest " << c.longest;
  }
}

TEST(Ts, FromTimeKeepsTheLow32BitsOfUnixSeconds) {
  using std::chrono::seconds;
  EXPECT_EQ(FromTime(WallTime(seconds(1'700'000'000))).Seconds(), 1'700'000'000u);
  // The year 2106: the count wraps instead of saturating.
  EXPECT_EQ(FromTime(WallTime(seconds(4'294'967'296LL + 5))).Seconds(), 5u);
  // Fractions are cut, never rounded up into the next second.
  EXPECT_EQ(FromTime(WallTime(seconds(100) + std::chrono::milliseconds(999))).Seconds(), 100u);
  EXPECT_EQ(Ts(100).Time(), WallTime(seconds(100)));
  FakeClock clock(WallTime(seconds(1234)));
  EXPECT_EQ(Now(clock).Seconds(), 1234u);
}

// Reference values from an independent MD5 of the 4 big-endian bytes of t plus
// the first seed; any other byte order or hash input would pick other seconds.
TEST(Ts, RandomlyWithinNextFollowsTheMd5Recipe) {
  struct Case {
    uint32_t t, p;
    std::vector<uint32_t> seeds;
    uint32_t want;
  } cases[] = {
      {1700000000, 60, {}, 1700000027},
      {1700000000, 60, {7}, 1700000052},
      {1700000000, 60, {7, 99}, 1700000052},  // only the first seed counts
      {1700000040, 40, {12345}, 1700000059},
      {0xfffffff0u, 60, {0x20}, 23},  // seed addition and result both wrap
      {86400, 3600, {1}, 86742},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.t << " period " << c.p);
    EXPECT_EQ(Ts(c.t).RandomlyWithinNext(c.p, c.seeds).Seconds(), c.want);
  }
}

TEST(Ts, RandomlyWithinPicksOneSecondPerWindow) {
  const uint32_t seed = 424242;
  Ts first = Ts(1700000000).RandomlyWithin(60, {seed});
  for (uint32_t t = 1699999980; t < 1700000040; ++t) {
    Ts got = Ts(t).RandomlyWithin(60, {seed});
    EXPECT_EQ(got, first) << t;
    EXPECT_EQ(got.Floor(60), Ts(t).Floor(60)) << "the second must lie in the same minute";
  }
  for (uint32_t t = 1000; t < 1100; ++t) {
    uint32_t got = Ts(t).RandomlyWithinNext(40, {seed}).Seconds();
    EXPECT_GE(got, t);
    EXPECT_LE(got, t + 39);
  }
}

TEST(Ts, Days) {
  const uint32_t n = 19700;
  for (uint32_t x : {0u, 1u, 43200u, 86399u}) {
    Ts t(86400 * n + x);
    EXPECT_EQ(t.Yesterday().Seconds(), 86400 * (n - 1)) << x;
    EXPECT_EQ(t.Tomorrow().Seconds(), 86400 * (n + 1)) << x;
  }
}

TEST(Ts, PrintsAsItsNumber) {
  EXPECT_EQ(Sprintf("%v %d %T", Ts(1700000000), Ts(7), Ts(1)), "1700000000 7 ts.Ts");
}

TEST(Ts, JsonIsAPlainNumber) {
  nlohmann::json j = Ts(1700000000);
  EXPECT_EQ(j.dump(), "1700000000");
  EXPECT_EQ(nlohmann::json::parse("4294967295").get<Ts>().Seconds(), 4294967295u);
  EXPECT_EQ(nlohmann::json::parse("0").get<Ts>().Seconds(), 0u);
  EXPECT_EQ(nlohmann::json(int64_t{7}).get<Ts>().Seconds(), 7u);  // a signed number made in code
}

// A second read from JSON is a whole number in 0..2^32-1. The plain unsigned
// conversion would wrap -1 to the year 2106, cut 2^32 to 1970 and take a
// fraction or a boolean for a second.
TEST(Ts, JsonRefusesWhatIsNoSecond) {
  for (const char* text : {"-1", "4294967296", "1e10", "1.5", "true", "\"12\"", "null"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(nlohmann::json::parse(text).get<Ts>(), nlohmann::json::exception);
  }
}

}  // namespace
}  // namespace core::ts
