// query_tags.h: query tags (which databases, users, callers and comment tags
// a query id has been seen with) and ProcessTags, their single consumer: it
// filters tags by name, forgets the ones already passed on (a seen-set
// sketch), admits new ones under a budget per upload period and uploads the
// admitted ones to the service about once a minute, one upload at a time.
//
//   dbagent::QueryTagsChan tags = dbagent::NewQueryTagsChan();   // 4096
//   dbagent::ProcessTagsInputs in{.tags = tags, .ticks = sub.C(), ...};
//   dbagent::ProcessTags(in);     // returns when either queue closes
//
// An upload that failed without a verdict on the batch (unreachable, timed
// out, a server error, 408 or 429) puts its tags back into the pending table
// for the next upload (they stay recorded in the sketch, so no duplicate is
// let in and no budget is spent twice); the pending table is bounded, so a
// service that stays down costs the oldest overflow, counted as discarded. A
// batch the service refused is dropped, as it would be refused again.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "agents/dbagent/options.h"
#include "agents/queries/digest_queue.h"
#include "api-client/event_records.h"
#include "core/chan.h"
#include "core/clock.h"
#include "core/stats/sketch/set/set.h"
#include "core/telemetry/telemetry.h"

namespace agents::dbagent {

struct QueryTag {
  uint64_t Query = 0;
  std::string Key;  // "db", "user", "origin" or a comment-tag name
  std::string Value;
  bool operator==(const QueryTag&) const = default;
};

inline constexpr size_t kQueryTagsCapacity = 4096;
using QueryTagsChan = core::Chan<QueryTag>;
inline QueryTagsChan NewQueryTagsChan() { return QueryTagsChan(kQueryTagsCapacity); }

// The upload period, the budget at start, its ceiling and the number of
// uploads over which it grows: fixed, not options.
inline constexpr auto kTagPeriod = std::chrono::seconds(60);
inline constexpr int kStartBudget = 300;
inline constexpr int kBudgetCeiling = 3000;
inline constexpr int kBudgetSteps = 60;
// At most this many tags wait in the pending table (new and returned by failed
// uploads together).
inline constexpr size_t kMaxPendingTags = 2 * kBudgetCeiling;

// The tag-name sets the start-up fills once from tag-allowlist and
// tag-denylist; read-only afterwards.
struct TagNameSets {
  std::set<std::string> allow;
  std::set<std::string> deny;
};
TagNameSets& QueryTagSets();
void SetQueryTagSets(const std::vector<std::string>& allow, const std::vector<std::string>& deny);

// Given every batch just before it is uploaded.
class ResultReporter {
 public:
  virtual ~ResultReporter() = default;
  virtual void Report(const std::vector<api_client::Query>& batch) = 0;
};

// Logs "Sent tags for %d queries" at DEBUG.
class ResultLogger final : public ResultReporter {
 public:
  void Report(const std::vector<api_client::Query>& batch) override;
};

struct ProcessTagsInputs {
  QueryTagsChan tags;
  core::Chan<core::WallTime> ticks;
  std::shared_ptr<agents::queries::ApiClient> api;  // PUT /queries; may be absent
  std::shared_ptr<ResultReporter> reporter;          // may be absent
  std::string program_name = "qv_pgsql_metrics";
  std::optional<core::Chan<core::telemetry::Sample>> metrics;
  int64_t max_tag_slots = 1'000'000;
  uint64_t host_id = 0;
  bool dry_run = false;
  const TagNameSets* names = nullptr;  // nullptr: QueryTagSets()
  core::Clock* clock = &core::RealClock();
  std::function<double()> random;                   // [0, 1); empty: seeded from the system
  // Runs an upload beside the task; empty: a new task. Tests run it inline.
  std::function<void(std::function<void()>)> run_upload;

  // From the options: max-tag-slots, host-id, dry-run.
  static ProcessTagsInputs FromOptions(const QaOptions& o);
};

// The tag processor's state, driven by ProcessTags; a test drives it directly.
class TagProcessor {
 public:
  explicit TagProcessor(ProcessTagsInputs in);
  void OnTag(const QueryTag& tag);
  void OnTick(core::WallTime t);

  int Budget() const { return budget_; }
  int Admitted() const { return n_; }
  size_t PendingTags() const;
  core::WallTime NextUpload() const { return next_upload_; }

 private:
  struct Shared;
  std::string metricName(const char* suffix) const;
  void upload(core::WallTime now);
  void takeReturned();

  ProcessTagsInputs in_;
  const TagNameSets* names_;
  std::unique_ptr<core::stats::sketch::set::Sketch> seen_;
  std::unordered_map<uint64_t, std::vector<QueryTag>> pending_;
  size_t pending_count_ = 0;
  int n_ = 0;
  int budget_ = kStartBudget;
  core::WallTime next_upload_;
  std::shared_ptr<Shared> shared_;
  uint64_t definitely_ = 0, perhaps_ = 0, never_ = 0, discarded_ = 0;
  core::telemetry::PointMap points_;
};

// The task: every tag and every tick into a TagProcessor until either queue
// closes (pending tags are then lost; an upload under way goes on alone).
void ProcessTags(ProcessTagsInputs in);

// The records of a pending table: one per query id but 0, the values of each
// key in arrival order.
std::vector<api_client::Query> BuildPayload(
    const std::unordered_map<uint64_t, std::vector<QueryTag>>& pending);

}  // namespace agents::dbagent
