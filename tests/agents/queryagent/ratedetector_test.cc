// The bucketed rate detector, with times given directly and a fake clock.
#include "agents/queryagent/ratedetector/ratedetector.h"

#include <gtest/gtest.h>

namespace agents::queryagent::ratedetector {
namespace {

constexpr int64_t kT0 = 1'700'000'010;  // aligned: kT0 / 90 starts a bucket
static_assert(kT0 % kBucketWidth == 0);

core::FakeClock clockAt(int64_t t) {
  return core::FakeClock(core::WallTime(std::chrono::seconds(t)));
}

// Feeds `per_second` increments in each of `secs` seconds of bucket b.
void fillBucket(Detector& d, int b, int secs, int per_second) {
  for (int s = 0; s < secs; ++s) {
    for (int i = 0; i < per_second; ++i) d.Inc(1, kT0 + b * kBucketWidth + s);
  }
}

TEST(RateDetector, FirstIncClosesAnEmptyBucket) {
  auto clock = clockAt(kT0);
  Detector d(10, clock);
  d.Inc(3, kT0);
  EXPECT_EQ(d.RealRate(), 0);
  EXPECT_EQ(d.Decay(), 0);
  EXPECT_EQ(d.IterationsOverThreshold(), 0);
  EXPECT_EQ(d.CurrentValue(), 3);
  EXPECT_EQ(d.NumSeconds(), 1);
}

TEST(RateDetector, AveragePerActiveSecond) {
  auto clock = clockAt(kT0);
  Detector d(10, clock);
  fillBucket(d, 0, 2, 10);  // 20 over 2 seconds
  d.Inc(1, kT0 + kBucketWidth);
  EXPECT_EQ(d.RealRate(), 10);
  EXPECT_EQ(d.Decay(), 10);
  EXPECT_EQ(d.IterationsOverThreshold(), 0);
  d.Inc(1, kT0 + 2 * kBucketWidth);
  EXPECT_EQ(d.IterationsOverThreshold(), 1);
}

TEST(RateDetector, HighRateNeedsThreeBucketsAndNoFall) {
  auto clock = clockAt(kT0);
  Detector d(10, clock);
  for (int b = 0; b < 4; ++b) fillBucket(d, b, 3, 12);
  d.Inc(1, kT0 + 4 * kBucketWidth);
  EXPECT_EQ(d.IterationsOverThreshold(), 3);
  EXPECT_EQ(d.Decay(), 0);
  EXPECT_TRUE(d.HighRate());
  EXPECT_EQ(d.Rate(), 12);
  // The fifth bucket averages 11 (its first increment above counts too).
  for (int i = 0; i < 10; ++i) d.Inc(1, kT0 + 4 * kBucketWidth);
  fillBucket(d, 4, 0, 0);
  for (int s = 1; s < 3; ++s)
    for (int i = 0; i < 11; ++i) d.Inc(1, kT0 + 4 * kBucketWidth + s);
  d.Inc(1, kT0 + 5 * kBucketWidth);
  EXPECT_EQ(d.IterationsOverThreshold(), 4);
  EXPECT_EQ(d.Decay(), -1);
  EXPECT_FALSE(d.HighRate());
  EXPECT_EQ(d.Rate(), 9);  // over the threshold but not high: threshold - 1
  EXPECT_EQ(d.String(), "11.00\t-1.00\t4\tfalse");
}

TEST(RateDetector, EarlierTimeInSameBucketAddsNoSecond) {
  auto clock = clockAt(kT0);
  Detector d(10, clock);
  d.Inc(1, kT0 + 5);
  d.Inc(1, kT0 + 3);
  EXPECT_EQ(d.CurrentValue(), 2);
  EXPECT_EQ(d.NumSeconds(), 1);
  EXPECT_EQ(d.CurrentTime(), kT0 + 3);
}

TEST(RateDetector, Primed) {
  struct Case {
    int64_t age;
    bool over;  // a bucket was over the threshold
    bool want;
  } cases[] = {
      {179, false, false}, {180, false, true}, {180, true, false},
      {359, true, false},  {360, true, true},  {0, false, false},
  };
  for (auto c : cases) {
    auto clock = clockAt(kT0);
    Detector d(10, clock);
    if (c.over) {
      fillBucket(d, 0, 1, 20);
      d.Inc(1, kT0 + kBucketWidth);
      d.Inc(1, kT0 + 2 * kBucketWidth);
      ASSERT_EQ(d.IterationsOverThreshold(), 1);
    }
    clock.Advance(std::chrono::seconds(c.age));
    EXPECT_EQ(d.Primed(), c.want) << c.age << " " << c.over;
  }
}

// Guards the wall clock set back past the detector's creation: it stayed
// unprimed until the clock had caught up again, and the tag metrics of every
// busy second were withheld all the while.
TEST(RateDetector, PrimedAgainAfterTheClockIsSetBack) {
  for (int64_t back : {600, 86'400}) {
    auto clock = clockAt(kT0);
    Detector d(10, clock);
    clock.Advance(std::chrono::seconds(400));
    ASSERT_TRUE(d.Primed());
    clock.SetWall(clock.Now() - std::chrono::seconds(back));
    EXPECT_FALSE(d.Primed()) << back << ": watched for an unknown time";
    clock.Advance(std::chrono::seconds(179));
    EXPECT_FALSE(d.Primed()) << back;
    clock.Advance(std::chrono::seconds(1));
    EXPECT_TRUE(d.Primed()) << back << ": 180 s after the step, not the step's length";
  }
}

TEST(RateDetector, RateBelowThresholdIsTheAverage) {
  auto clock = clockAt(kT0);
  Detector d(10, clock);
  fillBucket(d, 0, 1, 4);
  d.Inc(1, kT0 + kBucketWidth);
  EXPECT_EQ(d.Rate(), 4);
}

}  // namespace
}  // namespace agents::queryagent::ratedetector
