// query_error.h: ErrorFilter samples, as important, every execution that
// failed or warned, and the executions the source could not parse (the
// "malformed query" id) when they carry a text; without a text those are
// dropped.
#pragma once

#include "agents/queryagent/filter/filter.h"

namespace agents::queryagent::filter::query_error {

class ErrorFilter final : public Filter {
 public:
  Result Check(core::WallTime now, const Event& e, Result prev) override;
};

FilterPtr New();

}  // namespace agents::queryagent::filter::query_error
