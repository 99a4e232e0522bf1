// interval_test.cc: bounds are inclusive for Contains and strict for Above and
// Below; a NaN interval holds nothing.
#include "zel/model/interval/interval.h"

#include <gtest/gtest.h>

#include <limits>

namespace zel::model::interval {
namespace {

TEST(Interval, BoundsAndText) {
  Interval iv(4, 20);
  struct Case {
    double x;
    bool contains, above, below;
  } cases[] = {
      {4, true, false, false},   {20, true, false, false}, {3.999, false, false, true},
      {20.5, false, true, false}, {12, true, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(iv.Contains(c.x), c.contains) << c.x;
    EXPECT_EQ(iv.Above(c.x), c.above) << c.x;
    EXPECT_EQ(iv.Below(c.x), c.below) << c.x;
  }
  EXPECT_EQ(iv.Lower(), 4);
  EXPECT_EQ(iv.Upper(), 20);
  EXPECT_EQ(iv.String(), "(4.000000, 20.000000)");
  EXPECT_EQ(Interval(-1.5, 0.25).String(), "(-1.500000, 0.250000)");
}

// Guards: a model without enough history judging a value as inside or
// outside its (not yet existing) band.
TEST(Interval, NaNBoundsHoldNothing) {
  double nan = std::numeric_limits<double>::quiet_NaN();
  Interval iv(nan, nan);
  for (double x : {0.0, 1.0, -1e300, nan}) {
    EXPECT_FALSE(iv.Contains(x));
    EXPECT_FALSE(iv.Above(x));
    EXPECT_FALSE(iv.Below(x));
  }
}

}  // namespace
}  // namespace zel::model::interval
