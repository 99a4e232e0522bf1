// names.h: query-metric names and values. A key's rates become pending values
// (holders) whose name prefix is still a function: it needs a name or an id
// that the providers look up in the server, resolved only when the cycle's
// sample is filled. Values whose names resolve alike are summed there.
//
//   std::vector<SpecimenHolder> list;
//   AddMetrics(list, factory(key, provider), rates);
//   for (auto& h : list) if (auto s = h.Specimen()) sample.Add(...);
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/ri-rizar-oreruru/querymetrics/providers.h"
#include "agents/ri-rizar-oreruru/querymetrics/summary.h"
#include "core/result.h"
#include "core/telemetry/telemetry.h"

namespace agents::ri_rizar_oreruru::querymetrics {

// A metric-name prefix, or why there is none.
using PrefixFunc = std::function<core::Result<std::string>()>;
// The ordered prefixes of one dimension key.
using PrefixFuncFactory =
    std::function<std::vector<PrefixFunc>(const std::string& key, IDProvider* provider)>;

// One counter as sent: which field and under which suffix.
struct CounterName {
  Field field;
  std::string_view suffix;
};
// The 18 counters in the order they are emitted: execution time first, calls second.
extern const std::array<CounterName, kNumCounters> kCounterNames;

// A key's prefix function shared by all of its values. A found prefix is kept
// for the key's other values; a failure is not, so each value asks again (a
// refused new id counts once per request, as the cycle's budget expects).
class SharedPrefix {
 public:
  explicit SharedPrefix(PrefixFunc fn) : fn_(std::move(fn)) {}
  core::Result<std::string> operator()() const;

 private:
  PrefixFunc fn_;
  mutable std::optional<std::string> found_;  // one task resolves a cycle's values
};

// One pending value.
struct SpecimenHolder {
  std::shared_ptr<const SharedPrefix> PrefixFn;
  std::string_view Suffix;  // one of kCounterNames
  uint8_t Type = core::telemetry::kCount;
  double Value = 0;

  // The prefix function's error, or the value under prefix + suffix.
  core::Result<core::telemetry::Specimen> Specimen() const;
};

// Appends, for each prefix in order and each counter in the order of
// kCounterNames, one holder per rate above 0 (zero, negative and NaN rates
// append nothing, so an idle key costs no lookup).
void AddMetrics(std::vector<SpecimenHolder>& list, const std::vector<PrefixFunc>& prefixes,
                const StmtParsedSummary& rates);

// "host.users." + the role name as the server returns it (control characters
// as '_'); "host.users.unknown_user" when the lookup fails.
PrefixFuncFactory UserPrefixFuncFactory();
// "host.dbs." + the database name as one metric component (digit runs as '?'
// when `digest_metrics`); a failed lookup is the value's error.
PrefixFuncFactory DbPrefixFuncFactory(bool digest_metrics);
// "host.queries.q." + the query id, then "host.verbs." + the verb ("unknown"
// when empty). The provider must be an IdVerbProvider (else: panic).
PrefixFuncFactory QueryPrefixFuncFactory();
// "host.totals.queries".
PrefixFuncFactory TotalPrefixFuncFactory();

// A role name with every control character (bytes below 0x20 and 0x7f) and
// every '.' as '_': a role name must not end, or forge, a line of the
// aggregator's text protocol, nor add levels to the metric's name, where it
// would forge another role's metric (the role "app.affected_rows" gave
// "host.users.app.affected_rows.tput", the rows of the role "app"). Upper case
// and blanks stay.
std::string RoleNameComponent(std::string_view name);

}  // namespace agents::ri_rizar_oreruru::querymetrics
