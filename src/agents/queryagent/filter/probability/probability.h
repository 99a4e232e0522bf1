// probability.h: ProbabilityFilter samples a query id with a probability that
// grows with the time since it was last seen (certainly once a whole sample
// interval has passed, so a new id is sampled at once), at most 5 samples per
// wall-clock second. The last second per id lives in a last-seen sketch.
#pragma once

#include <cstdint>
#include <functional>

#include "agents/queryagent/filter/filter.h"
#include "core/stats/sketch/lastseen32/lastseen32.h"

namespace agents::queryagent::filter::probability {

// At most this many samples per wall-clock second come from this filter.
inline constexpr uint32_t kPerSecond = 5;

// A uniform draw from [0, 1).
using RandomSource = std::function<double()>;
// The default source: a generator seeded from the system's random device.
RandomSource DefaultRandom();

class ProbabilityFilter final : public Filter {
 public:
  ProbabilityFilter(double sample_interval, int64_t capacity, RandomSource random);
  Result Check(core::WallTime now, const Event& e, Result prev) override;

 private:
  double sample_interval_;
  core::stats::sketch::lastseen32::Sketch sketch_;
  uint32_t rate_limit_time_ = 0;
  uint32_t rate_limit_remaining_ = 0;
  RandomSource random_;
};

// A ProbabilityFilter when the interval is at least 1 s and the capacity above
// 0, else a DummyFilter. A capacity above the sketches' limit panics: the
// options are checked at start-up.
FilterPtr New(double sample_interval, int64_t capacity, RandomSource random = DefaultRandom());

}  // namespace agents::queryagent::filter::probability
