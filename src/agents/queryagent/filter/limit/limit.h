// limit.h: LimitFilter bounds important samples: at most `max` a minute, at
// most one a minute per query id, and separately at most `max` audit samples a
// minute. A withheld sample loses its sample bit and gets the rate-limited bit.
#pragma once

#include <cstdint>

#include "agents/queryagent/filter/filter.h"
#include "core/stats/sketch/lastseen32/lastseen32.h"

namespace agents::queryagent::filter::limit {

class LimitFilter final : public Filter {
 public:
  explicit LimitFilter(uint32_t max);
  Result Check(core::WallTime now, const Event& e, Result prev) override;

 private:
  core::stats::sketch::lastseen32::Sketch sampled_;  // minute of the last sample per id
  uint32_t last_ = 0;                                 // minutes since 1970
  uint32_t remaining_;
  uint32_t audited_remaining_;
  uint32_t max_;
};

// A LimitFilter with a budget of n a minute; a DummyFilter for n below 1. An n
// above the sketches' limit panics: the options are checked at start-up.
FilterPtr New(int64_t n);

}  // namespace agents::queryagent::filter::limit
