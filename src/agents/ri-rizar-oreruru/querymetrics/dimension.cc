// dimension.cc: aggregation of a cycle's rows per key and derivation of rates.
#include "agents/ri-rizar-oreruru/querymetrics/dimension.h"

#include "log/log.h"

namespace agents::ri_rizar_oreruru::querymetrics {

// Turns the running counters of a cycle's rows into rates for each key. StartAggregation empties
// the sums, Aggregate adds a row to its key's adder, and DeriveMetrics sets each sum against the
// key's tracker, which outlives the cycle, and appends the resulting rates to the list. Discount
// corrects a tracker's stored values, so it has to run before this dimension's DeriveMetrics in
// the same cycle.
Dimension::Dimension(std::string name, IDProvider* provider, OptimizationType opt,
                     PrefixFuncFactory prefix)
    : name_(std::move(name)), provider_(provider), opt_(opt), prefix_(std::move(prefix)) {}

void Dimension::SetTrackerLimit(int64_t n) {
  // A limit that would reach kNoIdx, the index type's reserved value, also counts as no limit;
  // keys then leave by absence instead.
  if (n < 1 || n >= static_cast<int64_t>(agents::proto::utils::kNoIdx)) {
    lru_.reset();
    return;
  }
  lru_.emplace(static_cast<agents::proto::utils::IdxType>(n));
}

void Dimension::StartAggregation(core::ts::Ts now) {
  aggregator_.clear();
  now_ = now;
  unaffected_ = 0;
  checkin_ok_ = true;
}

void Dimension::Aggregate(const std::string& key, const StmtSummary& row) {
  if (key.empty()) return;
  auto& adder = aggregator_[key];
  if (!adder) adder = NewStmtSummaryAdder(opt_);
  adder->Add(row);
}

void Dimension::Discount(const std::string& key, const StmtParsedSummary& part) {
  auto it = trackers_.find(key);
  if (it == trackers_.end()) return;
  // The call count drops along with the counters, since DeriveMetrics compares it to tell whether
  // anything ran: 100 calls less a lost row's 30 are kept as 70, so a new sum of 75 reads as a
  // change.
  it->second.calls -= part.v[kCalls];
  it->second.d.Discount(part);
}

std::vector<SpecimenHolder>& Dimension::DeriveMetrics(std::vector<SpecimenHolder>& list) {
  const core::ts::Ts last = last_derived_;
  const bool watch = on_gone_ && last.Seconds() != 0;
  for (auto& [key, adder] : aggregator_) {
    auto& tracker = trackers_[key];  // a new key starts with calls 0 and no rate state
    // Compared before the next line overwrites `seen`.
    const bool named_last = watch && tracker.seen == last;
    tracker.seen = now_;
    if (lru_) {
      auto pushed = lru_->Push(key);
      if (pushed.status == agents::proto::utils::kEvicted) {
        auto ev = trackers_.find(pushed.evicted);
        // An evicted key that still has rows this cycle has not gone, so it is not reported.
        if (watch && ev != trackers_.end() && ev->second.seen == last && !aggregator_.count(pushed.evicted)) {
          on_gone_(pushed.evicted, ev->second.d.Last());
        }
        // Erasing another key leaves the `tracker` reference valid: unordered_map invalidates only
        // the erased element.
        trackers_.erase(pushed.evicted);
      }
    }
    // Unchanged calls: nothing ran, so nothing is parsed or sent; only the
    // time moves on, so the next change is divided by the whole span.
    if (adder->Calls() == tracker.calls) {
      tracker.d.Advance(now_);
      continue;
    }
    auto results = adder->Results();
    if (!results) {
      logging::Warnf("Dimension %s: Error retrieving results: %v", name_, results.error().text());
      tracker.d.Advance(now_);
      // tracker.calls stays as it was, so the next cycle still sees the change.
      checkin_ok_ = false;
      continue;
    }
    // Fewer calls than before means rows were lost: 50 last time and 20 now reports a part of 30
    // calls. This comes before Derive, while the last values are still the old ones.
    if (named_last && adder->Calls() < tracker.calls) {
      auto part = tracker.d.Last();
      for (size_t i = 0; i < kNumCounters; ++i) part.v[i] -= results->v[i];
      on_gone_(key, part);
    }
    auto rates = tracker.d.Derive(*results, now_);
    tracker.calls = adder->Calls();
    // All-zero rates (a first sight, a reset) append nothing: skip making
    // the prefix functions at all.
    bool any = false;
    for (double x : rates.v) any = any || x > 0;
    if (!any) continue;
    if (summary_prefix_) AddMetrics(list, summary_prefix_(key, provider_), rates);
    AddMetrics(list, prefix_(key, provider_), rates);
  }
  for (auto it = trackers_.begin(); it != trackers_.end();) {
    auto& [key, tracker] = *it;
    if (aggregator_.count(key)) {
      ++it;
      continue;
    }
    ++unaffected_;
    // `seen` stands still while a key is absent, so this matches only in its first absent cycle
    // and the key is reported once.
    if (watch && tracker.seen == last) on_gone_(key, tracker.d.Last());
    // Signed, so a clock set back gives a negative absence and keeps the key instead of wrapping
    // to a huge one.
    const int64_t absent = static_cast<int64_t>(now_.Seconds()) - tracker.seen.Seconds();
    if (!lru_ && absent > static_cast<int64_t>(kForgetAbsentSeconds)) {
      if (provider_ != nullptr) provider_->Forget(key);
      it = trackers_.erase(it);
      continue;
    }
    tracker.d.Advance(now_);
    ++it;
  }
  last_derived_ = now_;
  return list;
}

}  // namespace agents::ri_rizar_oreruru::querymetrics
