// Rates of growing counters.
#include "core/telemetry/timeseries/deriver.h"

#include <gtest/gtest.h>

#include <cmath>

namespace core::telemetry::timeseries {
namespace {

TEST(Deriver, AddSequence) {
  const double nan = std::nan("");
  struct Step {
    double x;
    uint32_t t;
    double rate;
  } steps[] = {
      {100, 10, 0},   // first value
      {160, 13, 20},  // 60 over 3 seconds, not over one
      {50, 14, 0},    // the counter went down (reset): 0, and 50 is kept
      {70, 14, 0},    // same second
      {90, 15, 20},   // from 70 at 14, the stored value of the same-second step
      {95, 12, 0},    // an earlier second
      {nan, 20, 0},
      {10, 21, 0},    // after a NaN nothing compares
      {30, 23, 10},
  };
  Deriver d;
  for (const auto& s : steps) {
    SCOPED_TRACE(testing::Message() << s.x << " at " << s.t);
    EXPECT_EQ(d.Add(s.x, ts::Ts(s.t)), s.rate);
    EXPECT_EQ(d.CurrentTs(), ts::Ts(s.t));
  }
}

TEST(Deriver, DerivativeStoresNothing) {
  Deriver d;
  d.Add(10, ts::Ts(100));
  EXPECT_EQ(d.Derivative(30, ts::Ts(102)), 10);
  EXPECT_EQ(d.Derivative(30, ts::Ts(102)), 10);
  EXPECT_EQ(d.CurrentTs(), ts::Ts(100));
  EXPECT_EQ(d.Private().PrevVal, 10);
}

TEST(Deriver, AdvanceMovesTheBaseSecond) {
  Deriver d;
  d.Add(10, ts::Ts(100));
  d.Advance(ts::Ts(105));
  EXPECT_EQ(d.Add(20, ts::Ts(110)), 2);  // growth of 10 over the 5 s since 105
}

TEST(Deriver, ZeroSecondMeansNoValueYet) {
  Deriver d;
  EXPECT_EQ(d.Add(5, ts::Ts(0)), 0);
  EXPECT_EQ(d.Add(10, ts::Ts(1)), 0) << "a last second of 0 is no last value";
}

TEST(Deriver, StoredFormRoundTrip) {
  Deriver d;
  d.Add(1234.5, ts::Ts(4000000000u));
  auto bytes = d.MarshalBinary();
  ASSERT_TRUE(bytes.ok()) << bytes.error().text();
  // Self-describing: the record and field names travel with the value.
  for (const char* name : {"DeriverWrap", "Private", "DeriverPrivate", "PrevVal", "PrevTs"}) {
    EXPECT_NE(bytes->find(name), std::string::npos) << name;
  }
  Deriver back;
  ASSERT_TRUE(back.UnmarshalBinary(*bytes).ok());
  EXPECT_EQ(back.Private().PrevVal, 1234.5);
  EXPECT_EQ(back.CurrentTs(), ts::Ts(4000000000u));
  EXPECT_EQ(back.Add(1244.5, ts::Ts(4000000005u)), 2) << "the restored value is the base";

  // A zero Deriver stores and restores as zero.
  auto zero = Deriver().MarshalBinary();
  ASSERT_TRUE(zero.ok());
  Deriver z;
  z.Add(7, ts::Ts(9));
  ASSERT_TRUE(z.UnmarshalBinary(*zero).ok());
  EXPECT_EQ(z.Private().PrevVal, 0);
  EXPECT_EQ(z.CurrentTs(), ts::Ts(0));
}

TEST(Deriver, UndecodableBytesLeaveItUnchanged) {
  Deriver good;
  good.Add(50, ts::Ts(20));
  std::string bytes = *good.MarshalBinary();
  const std::string cases[] = {"", "\x01", "not a record stream", bytes.substr(0, bytes.size() - 3)};
  for (const std::string& c : cases) {
    Deriver d;
    d.Add(10, ts::Ts(100));
    EXPECT_FALSE(d.UnmarshalBinary(c).ok()) << c.size() << " bytes";
    EXPECT_EQ(d.Private().PrevVal, 10);
    EXPECT_EQ(d.CurrentTs(), ts::Ts(100));
  }
}

}  // namespace
}  // namespace core::telemetry::timeseries
