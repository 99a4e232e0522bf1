// ewma_test.cc: the three update phases, the rounded interval and the text
// form, with worked numbers.
#include "zel/model/ewma/ewma.h"

#include <gtest/gtest.h>

#include <cmath>

namespace zel::model::ewma {
namespace {

TEST(Ewma, FreshAndFirstValue) {
  Model m(0.5, 0, 0.1, 2);
  EXPECT_TRUE(std::isnan(m.Mean()));
  EXPECT_EQ(m.Coverage(), 0);
  m.Update(10);
  EXPECT_EQ(m.Mean(), 10);
  EXPECT_TRUE(std::isnan(m.PredictionInterval().Lower()));
  EXPECT_TRUE(std::isnan(m.PredictionInterval().Upper()));
  EXPECT_TRUE(std::isnan(m.SquareError()));
}

TEST(Ewma, SecondValueSetsErrorsAndTrend) {
  Model m(0.5, 0, 0.1, 2);
  m.Update(10);
  m.Update(14);
  EXPECT_EQ(m.Mean(), 12);
  EXPECT_EQ(m.SquareError(), 32);  // 16 below + 16 above
  EXPECT_EQ(m.PredictionInterval().Lower(), 4);
  EXPECT_EQ(m.PredictionInterval().Upper(), 20);
  EXPECT_EQ(m.Coverage(), 0);  // no forecast for the second value
  EXPECT_EQ(m.String(),
            "(a=0.5000, b=0.0000, m=2.0000){l=12.0000 t=0.0000 e=(16.0000, 16.0000) c=0.0000}");

  // With a trend factor the trend is (x - new level) * beta.
  Model t(0.5, 0.5, 0.1, 2);
  t.Update(10);
  t.Update(14);
  EXPECT_EQ(t.Mean(), 12);
  EXPECT_EQ(t.String(),
            "(a=0.5000, b=0.5000, m=2.0000){l=12.0000 t=1.0000 e=(16.0000, 16.0000) c=0.0000}");
}

TEST(Ewma, LaterValuesMoveOneErrorBand) {
  struct Case {
    const char* name;
    double x;
    double level, below, above, coverage;
  } cases[] = {
      // Forecast 12, interval [4, 20]; decay 0.1, alpha 0.5.
      {"on the forecast: error below", 12, 12, 0.9 * 16, 16, 0.5},
      {"above the forecast", 16, 14, 16, 0.1 * 16 + 0.9 * 16, 0.5},
      {"below the forecast", 8, 10, 0.1 * 16 + 0.9 * 16, 16, 0.5},
      {"on the upper bound: covered", 20, 16, 16, 0.1 * 64 + 0.9 * 16, 0.5},
      {"just past the bound: not covered", 20.5, 16.25, 16, 0.1 * 72.25 + 0.9 * 16, 0},
  };
  for (const auto& c : cases) {
    Model m(0.5, 0, 0.1, 2);
    m.Update(10);
    m.Update(14);
    m.Update(c.x);
    EXPECT_DOUBLE_EQ(m.Mean(), c.level) << c.name;
    EXPECT_DOUBLE_EQ(m.Coverage(), c.coverage) << c.name;
    EXPECT_DOUBLE_EQ(m.SquareError(), c.below + c.above) << c.name;
    // The interval shows each band separately: ceil(sqrt(band)) * 2.
    auto iv = m.PredictionInterval();
    EXPECT_EQ(iv.Lower(), std::floor(c.level - std::ceil(std::sqrt(c.below)) * 2)) << c.name;
    EXPECT_EQ(iv.Upper(), std::ceil(c.level + std::ceil(std::sqrt(c.above)) * 2)) << c.name;
  }
}

TEST(Ewma, TrendFollowsTheLevel) {
  Model m(0.5, 0.5, 0.1, 1);
  m.Update(10);
  m.Update(14);  // level 12, trend 1
  m.Update(20);  // f = 13; level = 16.5; trend = (16.5 - 12) * 0.5 + 0.5 * 1 = 2.75
  EXPECT_DOUBLE_EQ(m.Mean(), 16.5);
  // Forecast 19.25; below band 16, above 0.1 * 49 + 0.9 * 16 = 19.3.
  auto iv = m.PredictionInterval();
  EXPECT_EQ(iv.Lower(), std::floor(19.25 - 4));
  EXPECT_EQ(iv.Upper(), std::ceil(19.25 + 5));
}

}  // namespace
}  // namespace zel::model::ewma
