// long_running.cc: the long-running filter.
#include "agents/queryagent/filter/long_running/long_running.h"

namespace agents::queryagent::filter::long_running {

FilterPtr New(double min_seconds) {
  // A NaN threshold also fails this test and gets the dummy.
  if (min_seconds > 0) return std::make_shared<LongRunningFilter>(min_seconds);
  return NewDummyFilter();
}

Result LongRunningFilter::Check(core::WallTime, const Event& e, Result prev) {
  int64_t d = e.Duration();
  // The comparison is strict: at a threshold of 1.0, exactly 1'000'000'000 ns is not sampled. It
  // comes first, so a tiny threshold can still sample 1000 ns.
  if (Seconds(d) > min_seconds_) return prev.With(Result::kSample | Result::kImportant);
  if (d == 0 || d == 1000) return prev.With(Result::kUnimportant);
  return prev;
}

}  // namespace agents::queryagent::filter::long_running
