// eligible.cc: the eligibility filter.
#include "agents/queryagent/filter/eligible/eligible.h"

namespace agents::queryagent::filter::eligible {

FilterPtr New() { return std::make_shared<EligibleFilter>(); }

Result EligibleFilter::Check(core::WallTime, const Event& e, Result prev) {
  auto action = e.Action();
  // A cursor operation is dropped whatever its action, and the return leaves text and tags unread.
  if ((action != "query" && action != "execute") || e.IsCursorOp()) return prev.With(Result::kDrop);
  Result r = prev;
  // A missing text only adds a bit: the tag check still runs and the event may pass on.
  if (e.TextIsEmpty()) r = r.With(Result::kUnimportant);
  if (HasSampleExplainTag(e.Tags())) return r.With(Result::kDrop);
  return r;
}

}  // namespace agents::queryagent::filter::eligible
