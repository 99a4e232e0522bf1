// pattern.h: PatternFilter lets a text be sampled only when the blacklist
// pattern matches nowhere in it and the whitelist pattern (when given) matches
// somewhere. Patterns are RE2 expressions, unanchored; a byte of the text that
// is not UTF-8 is matched as U+FFFD. Read-only after New:
// CanSample may be called from several tasks at once.
#pragma once

#include <memory>
#include <string_view>

#include "agents/queryagent/filter/filter.h"
#include "core/result.h"

namespace re2 {
class RE2;
}

namespace agents::queryagent::filter::pattern {

class PatternFilter final : public Filter {
 public:
  PatternFilter(std::unique_ptr<re2::RE2> whitelist, std::unique_ptr<re2::RE2> blacklist);
  ~PatternFilter() override;
  bool CanSample(std::string_view text) const;
  Result Check(core::WallTime now, const Event& e, Result prev) override;

 private:
  std::unique_ptr<re2::RE2> whitelist_;  // absent when the pattern was empty
  std::unique_ptr<re2::RE2> blacklist_;
};

// Compiles the non-empty patterns, the whitelist first. A bad one fails with
// "Invalid whitelist pattern: " or "Invalid blacklist pattern: " and the
// compiler's message.
core::Result<std::shared_ptr<PatternFilter>> New(std::string_view whitelist,
                                                 std::string_view blacklist);

}  // namespace agents::queryagent::filter::pattern
