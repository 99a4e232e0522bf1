// long_running.h: LongRunningFilter samples, as important, every execution
// longer than a threshold; executions of no measurable duration (0, or the
// 1000 ns some sources report for "less than a microsecond") are unimportant.
#pragma once

#include "agents/queryagent/filter/filter.h"

namespace agents::queryagent::filter::long_running {

class LongRunningFilter final : public Filter {
 public:
  explicit LongRunningFilter(double min_seconds) : min_seconds_(min_seconds) {}
  Result Check(core::WallTime now, const Event& e, Result prev) override;
  double MinSeconds() const { return min_seconds_; }

 private:
  double min_seconds_;
};

// A LongRunningFilter when min_seconds is above 0, else a DummyFilter.
FilterPtr New(double min_seconds);

}  // namespace agents::queryagent::filter::long_running
