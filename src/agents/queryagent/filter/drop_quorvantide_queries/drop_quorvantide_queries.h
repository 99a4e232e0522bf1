// drop_quorvantide_queries.h: DropQuorvantideQueriesFilter drops the agent's
// own statements, recognised by the "sampleexplain" marker anywhere in the text
// (a source that lost the comment tags still has the text).
#pragma once

#include "agents/queryagent/filter/filter.h"

namespace agents::queryagent::filter::drop_quorvantide_queries {

class DropQuorvantideQueriesFilter final : public Filter {
 public:
  Result Check(core::WallTime now, const Event& e, Result prev) override;
};

FilterPtr New();

}  // namespace agents::queryagent::filter::drop_quorvantide_queries
