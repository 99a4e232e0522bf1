// probability.cc: the probability filter.
#include "agents/queryagent/filter/probability/probability.h"

#include <memory>
#include <random>

namespace agents::queryagent::filter::probability {

RandomSource DefaultRandom() {
  // Shared, because copying a std::function copies its target: all copies draw from one sequence.
  auto gen = std::make_shared<std::mt19937_64>(std::random_device{}());
  return [gen] { return std::uniform_real_distribution<double>(0.0, 1.0)(*gen); };
}

FilterPtr New(double sample_interval, int64_t capacity, RandomSource random) {
  if (sample_interval < 1.0 || capacity <= 0) return NewDummyFilter();
  return std::make_shared<ProbabilityFilter>(sample_interval, capacity, std::move(random));
}

ProbabilityFilter::ProbabilityFilter(double sample_interval, int64_t capacity, RandomSource random)
    : sample_interval_(sample_interval), sketch_(capacity), random_(std::move(random)) {}

Result ProbabilityFilter::Check(core::WallTime now, const Event& e, Result prev) {
  uint64_t id = e.QueryID();
  uint32_t last = sketch_.Lookup(id);
  auto t = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  if (t == last) return prev;
  // Unsigned subtraction: if the clock steps back a second, the difference wraps to 4294967295 and
  // the id counts as long unseen.
  auto elapsed = static_cast<double>(static_cast<uint32_t>(t - last));
  // Returning without an update lets the elapsed time of an unimportant id keep growing until it
  // reaches the interval.
  if (prev.Unimportant() && elapsed < sample_interval_) return prev;
  Result r = prev;
  double draw = random_();
  // With interval 10 and 4 s elapsed, a draw of at least 0.6 passes, a chance of 0.4. From 10 s on
  // every draw passes, since 1 - draw is at most 1.
  if (elapsed / sample_interval_ >= 1 - draw) {
    if (rate_limit_time_ != t) {
      rate_limit_time_ = t;
      rate_limit_remaining_ = kPerSecond;
    }
    if (rate_limit_remaining_ > 0) {
      --rate_limit_remaining_;
      r = r.With(Result::kSample);
    }
  }
  // Recorded even when the draw or the per-second budget failed, so the next chance grows from
  // this second.
  sketch_.Update(id, t);
  return r;
}

}  // namespace agents::queryagent::filter::probability
