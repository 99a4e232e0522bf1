// eligible.h: EligibleFilter drops what cannot become a sample: actions other
// than "query" and "execute", cursor operations, and the agent's own
// statements (tagged qvopts=sampleexplain); it marks an event without text
// unimportant.
#pragma once

#include "agents/queryagent/filter/filter.h"

namespace agents::queryagent::filter::eligible {

class EligibleFilter final : public Filter {
 public:
  Result Check(core::WallTime now, const Event& e, Result prev) override;
};

FilterPtr New();

}  // namespace agents::queryagent::filter::eligible
