// pile_up_test.cc: a minute's run of concurrency at 100 or more, and what
// ends a run.
#include "zel/detector/pile_up/pile_up.h"

#include <gtest/gtest.h>

#include <limits>

namespace zel::detector::pile_up {
namespace {

TEST(PileUp, SixtiethUpdateReports) {
  Detector d;
  for (int i = 0; i < 59; ++i) EXPECT_FALSE(d.Update(5, 150)) << i;
  auto f = d.Update(5, 150);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Detector, "pile-up");
  EXPECT_EQ(f->Severity, 15);
  EXPECT_EQ(f->Duration, 0);
  EXPECT_EQ(f->Diagnostics, "pile-up {c: 150.000000}");
  // Every later update of the run reports too.
  auto g = d.Update(0, 100);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Severity, 10);
}

TEST(PileUp, RunEnds) {
  double nan = std::numeric_limits<double>::quiet_NaN();
  double inf = std::numeric_limits<double>::infinity();
  // Guards the infinite concurrency too: it must not count, since its
  // severity could not be written as an event's score.
  for (double breaker : {99.9, nan, inf, -inf}) {
    Detector d;
    for (int i = 0; i < 30; ++i) EXPECT_FALSE(d.Update(0, 150));
    EXPECT_FALSE(d.Update(0, breaker)) << breaker;
    for (int i = 0; i < 59; ++i) EXPECT_FALSE(d.Update(0, 150)) << breaker << " " << i;
    EXPECT_TRUE(d.Update(0, 150)) << breaker;
  }
}

}  // namespace
}  // namespace zel::detector::pile_up
