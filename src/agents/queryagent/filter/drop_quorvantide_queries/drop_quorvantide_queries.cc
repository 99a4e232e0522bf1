// drop_quorvantide_queries.cc: the own-statement filter.
#include "agents/queryagent/filter/drop_quorvantide_queries/drop_quorvantide_queries.h"

namespace agents::queryagent::filter::drop_quorvantide_queries {

FilterPtr New() { return std::make_shared<DropQuorvantideQueriesFilter>(); }

Result DropQuorvantideQueriesFilter::Check(core::WallTime, const Event& e, Result prev) {
  // The match is a case-sensitive substring search, so a statement that only mentions the marker
  // in a literal is dropped as well; bits set earlier stay beside the drop.
  if (e.Text().find("sampleexplain") != std::string::npos) return prev.With(Result::kDrop);
  return prev;
}

}  // namespace agents::queryagent::filter::drop_quorvantide_queries
