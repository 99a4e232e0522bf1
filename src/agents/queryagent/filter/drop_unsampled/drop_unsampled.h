// drop_unsampled.h: DropUnsampledFilter turns "not selected" into a drop, so
// the end of the chain says yes or no.
#pragma once

#include "agents/queryagent/filter/filter.h"

namespace agents::queryagent::filter::drop_unsampled {

class DropUnsampledFilter final : public Filter {
 public:
  Result Check(core::WallTime, const Event&, Result prev) override {
    return prev.Sample() ? prev : prev.With(Result::kDrop);
  }
};

FilterPtr New();

}  // namespace agents::queryagent::filter::drop_unsampled
