// limit.cc: the per-minute limit on important samples.
#include "agents/queryagent/filter/limit/limit.h"

#include "log/log.h"

namespace agents::queryagent::filter::limit {

FilterPtr New(int64_t n) {
  if (n < 1) return NewDummyFilter();
  return std::make_shared<LimitFilter>(static_cast<uint32_t>(n));
}

LimitFilter::LimitFilter(uint32_t max)
    : sampled_(max), remaining_(max), audited_remaining_(max), max_(max) {}

Result LimitFilter::Check(core::WallTime now, const Event& e, Result prev) {
  if (!prev.Sample() || !prev.Important()) return prev;
  bool audit = prev.Audit();
  // A reference, so the decrement at the end charges the budget chosen here and the refill below
  // reaches it too.
  uint32_t& budget = audit ? audited_remaining_ : remaining_;
  auto m = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() / 60);
  constexpr uint8_t kWithhold = Result::kSample;
  // The first important sample of a new minute refills both budgets and skips the zero test. New
  // admits no limit below 1, so the decrement cannot wrap then.
  if (m != last_) {
    last_ = m;
    remaining_ = audited_remaining_ = max_;
  } else if (budget == 0) {
    logging::Debugf("rate limiting sample for %016x/%s", e.QueryID(), e.Action());
    return prev.Without(kWithhold).With(Result::kRateLimited);
  }
  if (!audit) {
    uint64_t id = e.QueryID();
    // A repeated id returns before the decrement and so costs no budget. Audit samples neither
    // consult nor update this record.
    if (sampled_.Lookup(id) == last_) return prev.Without(kWithhold).With(Result::kRateLimited);
    sampled_.Update(id, last_);
  }
  --budget;
  return prev;
}

}  // namespace agents::queryagent::filter::limit
