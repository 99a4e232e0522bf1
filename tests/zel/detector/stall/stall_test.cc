// stall_test.cc: the model grids, the warm-up, the stall test with its
// dismissals, and a severity that stays finite.
#include "zel/detector/stall/stall.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace zel::detector::stall {
namespace {

// "(a=0.0100, b=0.0000, m=2.1000)...": the parameters of a grid model.
std::string params(const model::Model& m) {
  std::string s = m.String();
  return s.substr(0, s.find(')') + 1);
}

TEST(Stall, GridsOfBothConfigurations) {
  auto d = New();
  ASSERT_EQ(d->ModelsPerSeries(), 25u);
  ASSERT_EQ(d->ConcurrencyOptimizer().Size(), 25u);
  EXPECT_EQ(params(d->ThroughputOptimizer().At(0)), "(a=0.0100, b=0.0000, m=2.1000)");
  EXPECT_EQ(params(d->ThroughputOptimizer().At(1)), "(a=0.0100, b=0.0000, m=2.6250)");
  EXPECT_EQ(params(d->ThroughputOptimizer().At(4)), "(a=0.0100, b=0.0000, m=5.1270)");
  EXPECT_EQ(params(d->ThroughputOptimizer().At(5)), "(a=0.0125, b=0.0000, m=2.1000)");
  EXPECT_EQ(params(d->ThroughputOptimizer().At(24)), "(a=0.0244, b=0.0000, m=5.1270)");
  // Two grids, never one model shared.
  EXPECT_NE(&d->ThroughputOptimizer().At(0), &d->ConcurrencyOptimizer().At(0));

  auto disk = New(DiskConfig());
  ASSERT_EQ(disk->ModelsPerSeries(), 40u);
  EXPECT_EQ(params(disk->ThroughputOptimizer().At(0)), "(a=0.0002, b=0.0009, m=3.0000)");
  EXPECT_EQ(params(disk->ThroughputOptimizer().At(4)), "(a=0.0002, b=0.0009, m=7.3242)");
  EXPECT_EQ(params(disk->ThroughputOptimizer().At(39)), "(a=0.0010, b=0.0009, m=7.3242)");
}

// Guards: a configuration whose increment is 1 or less must not loop forever.
TEST(Stall, GridIsBounded) {
  Config c = DefaultConfig();
  c.LevelFactorInc = 1;
  Detector d(c);
  EXPECT_LE(d.ModelsPerSeries(), 64u * 64u);
}

TEST(Stall, NoFaultWhileWarmingUp) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> any(0, 1e6);
  for (int run = 0; run < 20; ++run) {
    auto d = New();
    for (int i = 0; i < 31; ++i) EXPECT_FALSE(d->Update(any(rng), any(rng))) << run << " " << i;
    auto iv = d->PredictionIntervals();
    ASSERT_FALSE(iv);
    EXPECT_TRUE(iv.error().Is(model::optimizer::ErrAllModelsUnsuitable()) ||
                iv.error().Is(model::optimizer::ErrWarmingUp()));
  }
  auto fresh = New();
  auto m = fresh->Means();
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().Is(model::optimizer::ErrWarmingUp()));
}

// A steady series with a little noise: throughput about 1000 a second,
// concurrency about `conc`.
std::unique_ptr<Detector> trained(double conc, const std::optional<Config>& cfg = std::nullopt) {
  auto d = New(cfg);
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> noise(-3, 3);
  for (int i = 0; i < 600; ++i) {
    EXPECT_FALSE(d->Update(1000 + noise(rng), conc + noise(rng) / 3)) << i;
  }
  return d;
}

TEST(Stall, Judgement) {
  struct Case {
    const char* name;
    double conc;  // the learnt concurrency level
    double t, c;  // the observation
    bool stall;
  } cases[] = {
      {"throughput falls and concurrency rises", 20, 100, 200, true},
      {"throughput falls, concurrency in its band", 20, 100, 20, false},
      {"concurrency rises, throughput in its band", 20, 1000, 200, false},
      {"throughput rises with concurrency", 20, 5000, 200, false},
      {"concurrency mean 8 is below 4 x 2.1", 8, 100, 200, false},
  };
  for (const auto& c : cases) {
    auto d = trained(c.conc);
    auto means = d->Means();
    ASSERT_TRUE(means) << c.name << ": " << means.error().text();
    auto f = d->Update(c.t, c.c);
    EXPECT_EQ(f.has_value(), c.stall) << c.name;
    if (f) {
      EXPECT_EQ(f->Detector, "stall");
      EXPECT_GE(f->Severity, 6.0);
      EXPECT_TRUE(std::isfinite(f->Severity));
      EXPECT_EQ(f->Diagnostics.rfind("{t: 100.000000 (", 0), 0u) << f->Diagnostics;
      EXPECT_NE(f->Diagnostics.find("} ms{t: [(a="), std::string::npos) << f->Diagnostics;
    }
  }
}

// The severity threshold is inclusive: a severity exactly at it is a fault.
TEST(Stall, SeverityAtThresholdIsAFault) {
  auto probe = trained(20);
  auto f = probe->Update(100, 200);
  ASSERT_TRUE(f);
  double s = f->Severity;

  Config at = DefaultConfig();
  at.MinSeverityThreshold = s;
  auto d = trained(20, at);
  auto g = d->Update(100, 200);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Severity, s);

  Config above = DefaultConfig();
  above.MinSeverityThreshold = std::nextafter(s, 1e300);
  EXPECT_FALSE(trained(20, above)->Update(100, 200));
}

// Guards the infinite score: a perfectly flat series leaves every model with
// a square error of 0, and the distance from the mean divided by its root
// was infinite, which no event or fault file can carry.
TEST(Stall, FlatSeriesGivesFiniteSeverity) {
  auto d = New();
  for (int i = 0; i < 200; ++i) ASSERT_FALSE(d->Update(1000, 20));
  auto f = d->Update(0, 100);
  ASSERT_TRUE(f);
  EXPECT_TRUE(std::isfinite(f->Severity));
  EXPECT_DOUBLE_EQ(f->Severity, 1000 + 80);  // measured in units
  EXPECT_EQ(Deviation(3, 1, 0), 2);
  EXPECT_EQ(Deviation(1, 3, 4), 1);
  EXPECT_EQ(Deviation(1, 1, 0), 0);
}

// Guards: a non-finite observation is neither judged nor learnt.
TEST(Stall, NonFiniteObservationIgnored) {
  auto d = trained(20);
  auto before = d->ThroughputOptimizer().Observed();
  EXPECT_FALSE(d->Update(std::nan(""), 200));
  EXPECT_FALSE(d->Update(100, INFINITY));
  EXPECT_EQ(d->ThroughputOptimizer().Observed(), before);
  EXPECT_TRUE(d->Update(100, 200));
}

}  // namespace
}  // namespace zel::detector::stall
