// query_error.cc: the query-error filter.
#include "agents/queryagent/filter/query_error/query_error.h"

#include "agents/common/queryids.h"

namespace agents::queryagent::filter::query_error {

FilterPtr New() { return std::make_shared<ErrorFilter>(); }

Result ErrorFilter::Check(core::WallTime, const Event& e, Result prev) {
  constexpr uint8_t kImportantSample = Result::kSample | Result::kImportant;
  // Tested before the id, so a malformed query that carries an error or warning is kept even
  // without a text.
  if (!e.Error().empty() || e.Warnings() != 0) return prev.With(kImportantSample);
  if (e.QueryID() == agents::common::MalformedQueryID()) {
    // A drop here ends the chain, so no later filter sees the event.
    return e.TextIsEmpty() ? prev.With(Result::kDrop) : prev.With(kImportantSample);
  }
  return prev;
}

}  // namespace agents::queryagent::filter::query_error
