// pool_test.cc: freshness of the metric pool under a fake clock.
#include "agents/metricpool/pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/ts/ts.h"

namespace agents::metricpool {
namespace {

using namespace std::chrono_literals;
using core::telemetry::kCounter;
using core::telemetry::kGauge;

constexpr uint64_t kHost = 4242;

struct PoolTest : ::testing::Test {
  core::FakeClock clock;
  std::shared_ptr<Pool> pool = New({.HostID = kHost,
                                    .MetricTimeout = 6min,
                                    .Now = [this] { return clock.Now(); }});
};

// A value stays in every sample for the whole timeout, unchanged, and is then
// dropped for good (a pool that kept it would repeat a dead source's value).
TEST_F(PoolTest, ValueRepeatsUntilTimeoutThenLeaves) {
  pool->Update("aws.rds.cpu", kGauge, 12.5);
  int seen = 0;
  for (int s = 0; s < 6 * 60 + 5; ++s) {
    auto sample = pool->Sample();
    EXPECT_EQ(sample.Host, kHost);
    EXPECT_EQ(sample.Timestamp, core::ts::FromTime(clock.Now()));
    if (sample.Has("aws.rds.cpu")) {
      ++seen;
      auto p = sample.Get("aws.rds.cpu");
      EXPECT_EQ(p.Value, 12.5);
      EXPECT_EQ(p.Type, kGauge);
    } else {
      EXPECT_EQ(sample.GetNumMetrics(), 0u);
    }
    clock.Advance(1s);
  }
  // Samples at +0s .. +359s are fresh; +360s is exactly one timeout later.
  EXPECT_EQ(seen, 360);
}

// The cutoff is exclusive: updated exactly one timeout before is stale, one
// nanosecond later is fresh; a stale metric is removed, not only hidden.
TEST_F(PoolTest, CutoffIsExclusiveAndStaleIsRemoved) {
  pool->Update("a", kGauge, 1);
  clock.Advance(1ns);
  pool->Update("b", kGauge, 2);
  clock.Advance(6min - 1ns);
  auto s = pool->Sample();
  EXPECT_FALSE(s.Has("a"));
  EXPECT_TRUE(s.Has("b"));
  // Going back in time shows a is gone from the pool itself.
  clock.SetWall(clock.Now() - 1h);
  s = pool->Sample();
  EXPECT_FALSE(s.Has("a"));
  EXPECT_TRUE(s.Has("b"));
}

// The wall clock set back by a day after an update: the value stays fresh
// for one timeout from the step, not for the day and the timeout.
TEST_F(PoolTest, ClockSetBackKeepsAValueOneTimeoutAtMost) {
  pool->Update("aws.rds.cpu", kGauge, 12.5);
  clock.SetWall(clock.Now() - 24h);
  EXPECT_TRUE(pool->Sample().Has("aws.rds.cpu"));
  clock.Advance(6min - 1s);
  EXPECT_TRUE(pool->Sample().Has("aws.rds.cpu"));
  clock.Advance(1s);
  EXPECT_FALSE(pool->Sample().Has("aws.rds.cpu")) << "a quiet source repeated after its timeout";
}

TEST_F(PoolTest, UpdateReplacesTypeValueAndTime) {
  pool->Update("m", kGauge, 1);
  clock.Advance(5min);
  pool->Update("m", kCounter, 7);
  clock.Advance(5min);  // 10 min after the first update, 5 after the second
  auto s = pool->Sample();
  ASSERT_TRUE(s.Has("m"));
  EXPECT_EQ(s.Get("m").Value, 7);
  EXPECT_EQ(s.Get("m").Type, kCounter);
  EXPECT_EQ(s.GetNumMetrics(), 1u);
}

// After removal, an Update starts the metric afresh.
TEST_F(PoolTest, UpdateAfterExpiryStartsAfresh) {
  pool->Update("m", kGauge, 1);
  clock.Advance(7min);
  EXPECT_FALSE(pool->Sample().Has("m"));
  pool->Update("m", kGauge, 2);
  EXPECT_EQ(pool->Sample().Get("m").Value, 2);
}

TEST_F(PoolTest, EmptyPoolGivesHostSecondAndNoPoints) {
  clock.SetWall(core::WallTime(1'700'000'123'900ms));
  auto s = pool->Sample();
  EXPECT_EQ(s.Host, kHost);
  EXPECT_EQ(s.Timestamp.Seconds(), 1'700'000'123u);
  ASSERT_TRUE(s.GetAll());
  EXPECT_EQ(s.GetNumMetrics(), 0u);
}

// A returned sample is the caller's: later Updates do not show through it.
TEST_F(PoolTest, SampleOwnsItsPoints) {
  pool->Update("m", kGauge, 1);
  auto s = pool->Sample();
  pool->Update("m", kGauge, 2);
  pool->Update("n", kGauge, 3);
  EXPECT_EQ(s.Get("m").Value, 1);
  EXPECT_FALSE(s.Has("n"));
}

// Extreme timeouts must not wrap the cutoff around: a huge one keeps the value,
// a zero or negative one keeps nothing.
TEST(PoolTimeout, ExtremeTimeouts) {
  core::FakeClock clock;
  struct Case {
    core::Duration timeout;
    bool kept;
  } cases[] = {
      {core::Duration::max(), true},
      {core::Duration(0), false},
      {-1h, false},
      {core::Duration::min(), false},
  };
  for (const auto& c : cases) {
    auto p = New({.HostID = 1, .MetricTimeout = c.timeout, .Now = [&] { return clock.Now(); }});
    p->Update("m", kGauge, 1);
    EXPECT_EQ(p->Sample().Has("m"), c.kept) << c.timeout.count();
  }
}

// Without a time provider the system clock is used.
TEST(PoolClock, DefaultsToSystemClock) {
  auto p = New({.HostID = 9, .MetricTimeout = 1h});
  p->Update("m", kGauge, 1);
  auto before = core::ts::FromTime(std::chrono::system_clock::now());
  auto s = p->Sample();
  EXPECT_TRUE(s.Has("m"));
  EXPECT_GE(s.Timestamp, before);
}

// Producers on several tasks and a sampling consumer (run under TSan).
TEST(PoolConcurrency, ProducersAndSampler) {
  auto p = New({.HostID = 1, .MetricTimeout = 1h});
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) p->Update("m" + std::to_string(i % 50), kGauge, t);
    });
  }
  for (int i = 0; i < 100; ++i) (void)p->Sample();
  for (auto& t : producers) t.join();
  EXPECT_EQ(p->Sample().GetNumMetrics(), 50u);
}

}  // namespace
}  // namespace agents::metricpool
