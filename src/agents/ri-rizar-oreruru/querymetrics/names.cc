// names.cc: counter suffixes, prefix factories and pending values.
#include "agents/ri-rizar-oreruru/querymetrics/names.h"

#include "agents/metricagent/framework.h"
#include "core/panic.h"

namespace agents::ri_rizar_oreruru::querymetrics {

// Turns a key's rates into pending metric values and later into named specimens. A factory builds
// the key's prefix functions, AddMetrics pairs them with the counters above zero, and
// SpecimenHolder::Specimen runs the prefix and appends the suffix. The user, database and query
// prefixes capture the provider as a raw pointer, so it must outlive every holder made from them.
const std::array<CounterName, kNumCounters> kCounterNames = {{
    {kTotalTime, ".time_us"},
    {kCalls, ".tput"},
    {kRows, ".affected_rows.tput"},
    {kSharedBlksHit, ".shared_blks_hit.tput"},
    {kSharedBlksRead, ".shared_blks_read.tput"},
    {kSharedBlksDirtied, ".shared_blks_dirtied.tput"},
    {kSharedBlksWritten, ".shared_blks_written.tput"},
    {kLocalBlksHit, ".local_blks_hit.tput"},
    {kLocalBlksRead, ".local_blks_read.tput"},
    {kLocalBlksDirtied, ".local_blks_dirtied.tput"},
    {kLocalBlksWritten, ".local_blks_written.tput"},
    {kTempBlksRead, ".temp_blks_read.tput"},
    {kTempBlksWritten, ".temp_blks_written.tput"},
    {kBlkReadTime, ".blk_read_time.tput"},
    {kBlkWriteTime, ".blk_write_time.tput"},
    {kPlans, ".plans.tput"},
    {kPlanTime, ".plan_time.tput"},
    {kWalBytes, ".wal_bytes.tput"},
}};

core::Result<std::string> SharedPrefix::operator()() const {
  if (found_) return *found_;
  auto r = fn_();
  if (r) found_ = *r;
  return r;
}

core::Result<core::telemetry::Specimen> SpecimenHolder::Specimen() const {
  auto prefix = (*PrefixFn)();
  if (!prefix) return prefix.error();
  // The prefix came back by value, so moving it leaves the copy kept in SharedPrefix intact for
  // the key's other holders.
  std::string name = std::move(*prefix);
  name.append(Suffix);
  return core::telemetry::Specimen{std::move(name), Value, Type};
}

void AddMetrics(std::vector<SpecimenHolder>& list, const std::vector<PrefixFunc>& prefixes,
                const StmtParsedSummary& rates) {
  bool any = false;
  for (const auto& c : kCounterNames) any = any || rates.v[c.field] > 0;
  if (!any) return;
  for (const auto& fn : prefixes) {
    // Made once per prefix, outside the counter loop: with 3 rates above zero, three holders share
    // one found name instead of asking the provider three times.
    auto shared = std::make_shared<const SharedPrefix>(fn);
    for (const auto& c : kCounterNames) {
      double x = rates.v[c.field];
      if (!(x > 0)) continue;  // false for NaN too
      list.push_back(SpecimenHolder{shared, c.suffix, core::telemetry::kCount, x});
    }
  }
}

std::string RoleNameComponent(std::string_view name) {
  std::string out(name);
  for (auto& c : out) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass the < 0x20 test;
    // the cast keeps non-ASCII names unchanged.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == '.') c = '_';
  }
  return out;
}

PrefixFuncFactory UserPrefixFuncFactory() {
  return [](const std::string& key, IDProvider* p) -> std::vector<PrefixFunc> {
    return {[key, p]() -> core::Result<std::string> {
      auto name = p->ID(key)();
      // The fallback is a success, so SharedPrefix keeps it and the key's other values do not ask
      // again; rates of all unresolved roles add up under this one name.
      if (!name) return std::string("host.users.unknown_user");
      return "host.users." + RoleNameComponent(*name);
    }};
  };
}

PrefixFuncFactory DbPrefixFuncFactory(bool digest_metrics) {
  return [digest_metrics](const std::string& key, IDProvider* p) -> std::vector<PrefixFunc> {
    return {[key, p, digest_metrics]() -> core::Result<std::string> {
      auto name = p->ID(key)();
      if (!name) return name.error();
      return "host.dbs." + agents::metricagent::ObjectNameToMetricComponent(*name, digest_metrics);
    }};
  };
}

PrefixFuncFactory QueryPrefixFuncFactory() {
  return [](const std::string& key, IDProvider* p) -> std::vector<PrefixFunc> {
    auto* qp = dynamic_cast<IdVerbProvider*>(p);
    if (qp == nullptr) core::Panic("queryPrefixFuncFactory: provider is not a query id provider");
    // Each rate is emitted twice: for id "7" and verb "select", calls go to host.queries.q.7.tput
    // and host.verbs.select.tput. The two prefixes are resolved separately, each with its own
    // IdAndVerb request.
    return {
        [key, qp]() -> core::Result<std::string> {
          auto r = qp->IdAndVerb(key)();
          if (!r) return r.error();
          return "host.queries.q." + r->id;
        },
        [key, qp]() -> core::Result<std::string> {
          auto r = qp->IdAndVerb(key)();
          if (!r) return r.error();
          return "host.verbs." + (r->verb.empty() ? std::string("unknown") : r->verb);
        },
    };
  };
}

PrefixFuncFactory TotalPrefixFuncFactory() {
  return [](const std::string&, IDProvider*) -> std::vector<PrefixFunc> {
    // Ignores key and provider, so every key gets the same name and the sample sums them into the
    // total.
    return {[]() -> core::Result<std::string> { return std::string("host.totals.queries"); }};
  };
}

}  // namespace agents::ri_rizar_oreruru::querymetrics
