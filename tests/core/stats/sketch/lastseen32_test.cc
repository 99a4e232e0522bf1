// The last-seen sketch.
#include "core/stats/sketch/lastseen32/lastseen32.h"

#include <gtest/gtest.h>

namespace core::stats::sketch::lastseen32 {
namespace {

// Updates keys with times and reads them back, with 0 as the answer for a key not seen. Update
// tells whether the key had a time before, and LookupAndUpdate returns the time from before its
// own write.
TEST(LastSeen32, LookupUpdate) {
  auto s = NewSketch(1000);
  EXPECT_EQ(s.Lookup(77), 0u);
  EXPECT_FALSE(s.Update(77, 5));
  EXPECT_TRUE(s.Update(77, 9));
  EXPECT_EQ(s.Lookup(77), 9u);
  EXPECT_EQ(s.LookupAndUpdate(77, 12), 9u);
  EXPECT_EQ(s.Lookup(77), 12u);
  EXPECT_EQ(s.LookupAndUpdate(78, 3), 0u);
}

TEST(LastSeen32, CopiesShareRows) {
  auto s = NewSketch(10);
  Sketch copy = s;
  copy.Update(1, 4);
  EXPECT_EQ(s.Lookup(1), 4u);
  s.Reset();
  EXPECT_EQ(copy.Lookup(1), 0u);
}

// Adding m = 510510 leaves the remainder by each row length unchanged, so both keys use the same
// cells.
TEST(LastSeen32, MinimumOverCollidingCells) {
  auto s = NewSketch(0);
  const uint64_t m = 2ull * 3 * 5 * 7 * 11 * 13 * 17;
  s.Update(5, 100);
  s.Update(5 + m, 50);  // overwrites every cell of 5
  EXPECT_EQ(s.Lookup(5), 50u);
}

TEST(LastSeen32, CapacityAndCountDistinct) {
  auto s = NewSketch(0);
  // The lengths sum to 58, and integer division gives 5.
  EXPECT_EQ(s.Capacity(), (2 + 3 + 5 + 7 + 11 + 13 + 17) / 10);
  auto big = NewSketch(10'000);
  big.Update(1, 10);
  big.Update(2, 10);
  big.Update(3, 20);
  EXPECT_EQ(big.CountDistinct(0), 3);
  // Only times later than the argument count, so the two keys at 10 drop out.
  EXPECT_EQ(big.CountDistinct(10), 1);
}

}  // namespace
}  // namespace core::stats::sketch::lastseen32
