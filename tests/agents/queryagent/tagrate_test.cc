// The new-tag-pair rate: what counts as new, and the sketch size.
#include "agents/queryagent/tagrate/tagrate.h"

#include <gtest/gtest.h>

namespace agents::queryagent::tagrate {
namespace {

constexpr uint32_t kT = 1'700'000'010;

// How many of the sightings counted as new: the current bucket's sum.
double counted(const std::vector<uint32_t>& times) {
  core::FakeClock clock{core::WallTime(std::chrono::seconds(kT))};
  Detector d(100, 60, 10, clock);
  for (uint32_t t : times) d.AddTag("app", "shop", t);
  return d.Rate().CurrentValue();
}

TEST(TagRate, TimeThreshold) {
  EXPECT_EQ(counted({kT, kT + 59}), 1);
  EXPECT_EQ(counted({kT, kT + 60}), 2);
  EXPECT_EQ(counted({kT, kT + 30, kT + 61}), 1);  // every sighting refreshes
}

TEST(TagRate, DistinctPairsCountEach) {
  core::FakeClock clock{core::WallTime(std::chrono::seconds(kT))};
  Detector d(100, 60, 10, clock);
  d.AddTag("a", "1", kT);
  d.AddTag("a", "2", kT);
  d.AddTag("b", "1", kT);
  d.AddTag("a", "1", kT);
  EXPECT_EQ(d.Rate().CurrentValue(), 3);
}

TEST(TagRate, SketchSize) {
  EXPECT_EQ(Detector::SketchSize(7500, 60, 10), 7500);
  EXPECT_EQ(Detector::SketchSize(100, 60, 10), 1200);
  EXPECT_EQ(Detector::SketchSize(100, 60, 1e30), INT64_MAX);
}

}  // namespace
}  // namespace agents::queryagent::tagrate
