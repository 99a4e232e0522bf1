// Both moving averages against values worked out by hand.
#include "ewma/ewma.h"

#include <gtest/gtest.h>

#include <vector>

namespace ewma {
namespace {

struct Step {
  char op;  // 'a' Add, 's' Set
  double x;
  double want;  // Value() afterwards
};

void run(MovingAverage& m, const std::vector<Step>& steps) {
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    if (s.op == 'a') {
      m.Add(s.x);
    } else {
      m.Set(s.x);
    }
    EXPECT_DOUBLE_EQ(m.Value(), s.want) << "step " << i << " " << s.op << " " << s.x;
  }
}

TEST(Ewma, Simple) {
  struct Case {
    const char* what;
    std::vector<Step> steps;
  } cases[] = {
      {"first value taken at once, then decay 2/31",
       {{'a', 5, 5}, {'a', 36, 7}}},  // 5*29/31 + 36*2/31 = 217/31
      {"third value", {{'a', 31, 31}, {'a', 0, 29}, {'a', 62, 29 * 29.0 / 31 + 4}}},
      {"an average of exactly 0 counts as none", {{'a', 0, 0}, {'a', 10, 10}, {'s', 0, 0}, {'a', 7, 7}}},
      {"Set", {{'s', 3, 3}, {'a', 34, 3 * 29.0 / 31 + 34 * 2.0 / 31}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SimpleEWMA m;
    run(m, c.steps);
  }
}

TEST(Ewma, Variable) {
  std::vector<Step> ten_ones;
  for (int i = 0; i < 10; ++i) ten_ones.push_back({'a', 1, 0});
  auto with = [&](std::vector<Step> more) {
    std::vector<Step> all = ten_ones;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  struct Case {
    const char* what;
    double age;
    std::vector<Step> steps;
  } cases[] = {
      // Age 2 is decay 2/3: 1 * 1/3 + 4 * 2/3 = 3, then 3/3 + 6*2/3 = 5.
      {"warm-up, then from the mean of ten", 2, with({{'a', 4, 3}, {'a', 6, 5}})},
      {"Set on a fresh one reads at once", 2, {{'s', 2, 2}, {'a', 5, 2.0 / 3 + 10.0 / 3}}},
      {"Set during warm-up ends it", 2, {{'a', 100, 0}, {'a', 100, 0}, {'s', 2, 2}}},
      {"Set after warm-up", 2, with({{'a', 1, 1}, {'s', 9, 9}, {'a', 0, 3}})},
      // Age 1 is decay 1: the newest value replaces the average.
      {"age 1", 1, with({{'a', 7, 7}, {'a', 3, 3}})},
      // Age 5 (the runner's 5 s time-out) is decay 1/3; mean of ten 2s is 2.
      {"age 5", 5,
       {{'a', 2, 0}, {'a', 2, 0}, {'a', 2, 0}, {'a', 2, 0}, {'a', 2, 0}, {'a', 2, 0}, {'a', 2, 0},
        {'a', 2, 0}, {'a', 2, 0}, {'a', 2, 0}, {'a', 5, 3}}},
      // The mean of unequal warm-up values: (1+2+...+10)/10 = 5.5; 5.5/3 + 8*2/3 = 7.1666...
      {"mean of unequal values", 2,
       {{'a', 1, 0}, {'a', 2, 0}, {'a', 3, 0}, {'a', 4, 0}, {'a', 5, 0}, {'a', 6, 0}, {'a', 7, 0},
        {'a', 8, 0}, {'a', 9, 0}, {'a', 10, 0}, {'a', 8, 5.5 / 3 + 16.0 / 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    VariableEWMA m(c.age);
    run(m, c.steps);
  }
}

// An age below 1 (a sub-second time-out of the runner, a zero or negative
// one) would make the decay 2 / (age + 1) greater than 1, or infinite: the
// "average" then overshoots its inputs, turns negative for a series of
// positive rates, or becomes NaN, which no limit is ever above. Such an age
// must still average: at most the newest value replaces the average.
TEST(Ewma, AgeBelowOneStaysWithinItsInputs) {
  for (double age : {0.5, 0.0, -0.5, -1.0, -3.0}) {
    SCOPED_TRACE(age);
    VariableEWMA m(age);
    for (int i = 0; i < 10; ++i) m.Add(10);
    m.Add(0.1);
    double v = m.Value();
    EXPECT_GE(v, 0.1);
    EXPECT_LE(v, 10);
    m.Add(10);
    v = m.Value();
    EXPECT_GE(v, 0.1);
    EXPECT_LE(v, 10);
  }
}

TEST(Ewma, NewMovingAverageChoosesByAge) {
  struct Case {
    std::optional<double> age;
    bool simple;
  } cases[] = {{std::nullopt, true}, {30, true}, {30.5, false}, {5, false}, {1, false}};
  for (const auto& c : cases) {
    auto m = NewMovingAverage(c.age);
    // A SimpleEWMA takes its first value at once; a VariableEWMA warms up.
    m->Add(4);
    EXPECT_EQ(m->Value() == 4, c.simple) << (c.age ? *c.age : -1);
    EXPECT_EQ(dynamic_cast<SimpleEWMA*>(m.get()) != nullptr, c.simple);
  }
}

}  // namespace
}  // namespace ewma
