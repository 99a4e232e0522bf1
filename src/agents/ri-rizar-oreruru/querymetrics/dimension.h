// dimension.h: one kind of key ("User", "Query" or "Database") of the query
// metrics, with the previous counters of each key, an optional limit on the
// keys tracked, and the derivation of a cycle's rates into pending values.
//
//   Dimension q("Query", &query_ids, opt, QueryPrefixFuncFactory());
//   q.SetTrackerLimit(max_query_slots);
//   q.TrackSummary(TotalPrefixFuncFactory());
//   every cycle: q.StartAggregation(now); q.Aggregate(key, row)...; q.DeriveMetrics(list);
//
// Runs on the query-metrics task only; nothing here is shared.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "agents/proto/utils/stringlru/stringlru.h"
#include "agents/ri-rizar-oreruru/querymetrics/names.h"
#include "agents/ri-rizar-oreruru/querymetrics/summary.h"
#include "core/ts/ts.h"

namespace agents::ri_rizar_oreruru::querymetrics {

// A dimension without a limit (users, databases) forgets a key that no row
// has named for this long, and has its provider forget the key's name too:
// servers that create and drop databases or roles all day would otherwise
// leave one tracker and one name behind for each, for the life of the agent.
// Long enough that a passing gap (rows evicted and made again, a cycle whose
// texts were unreadable) keeps the key.
inline constexpr uint32_t kForgetAbsentSeconds = 600;

class Dimension {
 public:
  Dimension(std::string name, IDProvider* provider, OptimizationType opt, PrefixFuncFactory prefix);

  // n >= 1 bounds the tracked keys (least recently seen goes first); a smaller
  // n leaves the dimension unbounded by count, its keys forgotten once absent
  // for kForgetAbsentSeconds.
  void SetTrackerLimit(int64_t n);
  // Every key's rates are emitted a second time under these prefixes.
  void TrackSummary(PrefixFuncFactory f) { summary_prefix_ = std::move(f); }

  // Told, during DeriveMetrics, of each key named in the last derived cycle
  // whose rows no longer weigh what they did: the key is absent (its entry
  // evicted or reset), or its calls went down (evicted and made again, or
  // reset on its own). `part` is what the rows weighed at the key's last
  // derivation less what they weigh now (all of it for an absent key).
  using GoneFunc = std::function<void(const std::string& key, const StmtParsedSummary& part)>;
  void OnGone(GoneFunc f) { on_gone_ = std::move(f); }
  // Takes `part` out of a tracked key's last values: a key that sums the
  // rows of others lost a part of its sum that was not its own activity, so
  // the next rate counts only the change of the rows that stayed. An
  // untracked key is left alone.
  void Discount(const std::string& key, const StmtParsedSummary& part);

  void StartAggregation(core::ts::Ts now);
  // An empty key is ignored.
  void Aggregate(const std::string& key, const StmtSummary& row);
  // Appends the cycle's holders to `list` and returns it.
  std::vector<SpecimenHolder>& DeriveMetrics(std::vector<SpecimenHolder>& list);

  size_t NumTrackers() const { return trackers_.size(); }
  int64_t NumTrackersUnaffected() const { return unaffected_; }
  // False once a key of this cycle failed to give results.
  bool CheckinOk() const { return checkin_ok_; }
  const std::string& Name() const { return name_; }

 private:
  struct Tracker {
    double calls = 0;  // the key's calls at its last derivation
    StmtSummaryDeriv d;
    core::ts::Ts seen;  // the last cycle whose rows named the key
  };

  std::string name_;
  IDProvider* provider_;
  OptimizationType opt_;
  PrefixFuncFactory prefix_;
  PrefixFuncFactory summary_prefix_;
  GoneFunc on_gone_;
  std::unordered_map<std::string, Tracker> trackers_;
  std::optional<agents::proto::utils::stringlru::Lru> lru_;
  int64_t unaffected_ = 0;
  std::unordered_map<std::string, std::unique_ptr<StmtSummaryAdder>> aggregator_;
  core::ts::Ts now_;
  core::ts::Ts last_derived_;  // 0: no cycle derived yet
  bool checkin_ok_ = true;
};

}  // namespace agents::ri_rizar_oreruru::querymetrics
