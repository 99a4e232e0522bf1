// sample_metrics.h: SampleMetrics, the task that turns query executions into
// per-second metric samples. Each event is added into accumulators
// ("families"): per query id and action, all queries together, per database,
// user, verb, caller (origin), comment tag, all tagged queries, and a latency
// histogram. A second tick writes every family into one Sample and resets it;
// a minute tick forgets idle families. On the way it offers query tags to the
// tag processor and watches the rate of distinct comment tags, switching tag
// metrics off when too many appear.
//
//   dbagent::SampleMetricsInputs in;
//   in.events = events; in.metrics = metrics; in.seconds = seconds; in.minutes = minutes;
//   in.tags = tags_queue; in.events_sink = api_client::EventSinkOf(client);
//   in.agent_name = "qv_pgsql_metrics"; in.db_kind = "pgsql";
//   dbagent::SampleMetrics(in);    // the check-in "SampleMetrics" is the caller's
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "agents/checkin/checkin.h"
#include "agents/dbagent/options.h"
#include "agents/dbagent/query_tags.h"
#include "agents/proto/query/query_event.h"
#include "agents/queryagent/tagrate/tagrate.h"
#include "api-client/event_sink.h"
#include "core/chan.h"
#include "core/clock.h"
#include "core/telemetry/telemetry.h"
#include "quantile/stream.h"

namespace agents::dbagent {

using agents::proto::query::QueryEventPtr;

// Quantile insertion, the costly step, takes at most this many completed
// executions of one second (one per 333,333 ns), spread over the second's
// executions, so a family's stream holds at most this many values whatever the
// load. Counted per second of the metrics, not of the wall clock: the slow
// log's executions arrive in bursts (a file read at full speed, downloaded
// portions), and a wall-clock spacing let through a handful of a log second's
// thousands, so the p99 of 1..1000 ms read anywhere from 31 ms to 1 s.
inline constexpr uint64_t kMaxQuantileInserts = 3'000;

struct SampleMetricsInputs {
  core::Chan<QueryEventPtr> events;
  core::Chan<core::telemetry::Sample> metrics;      // sends wait
  core::Chan<core::WallTime> seconds;                // a value: the second is over
  core::Chan<core::WallTime> minutes;
  std::function<void(const std::string&)> blocker;  // empty: the default one
  std::optional<QueryTagsChan> tags;                 // offered without waiting
  std::shared_ptr<api_client::EventSink> events_sink;  // "High Distinct Tag Rate"; may be absent
  agents::checkin::StatePtr checkin;                 // Ok() after every sample; may be absent
  QaOptions* options = &Options();  // read; disable_tagging is also written
  std::string agent_name = "qv_xxx_queryORmetrics";  // dbAgentName, a metric-name component
  std::string db_kind;                               // dbKind, "pgsql" for this agent
  core::Clock* clock = &core::RealClock();
};

// The aggregation itself: SampleMetrics drives one; tests and benchmarks
// drive it directly.
class QueryMetrics {
 public:
  explicit QueryMetrics(SampleMetricsInputs in);
  ~QueryMetrics();

  void OnEvent(const agents::proto::query::QueryEvent& e);
  // The sample of the second that ended, or none when nothing is written
  // (no query family and not in dry-run).
  std::optional<core::telemetry::Sample> OnSecond(core::WallTime t);
  void OnMinute(core::WallTime t);

  bool TaggingOn() const { return detector_ != nullptr; }
  size_t Families() const;
  uint64_t Misfires() const { return misfires_; }

  struct Family;
  struct TagKey {
    std::string name, value;
    bool operator==(const TagKey&) const = default;
  };
  struct TagKeyHash {
    size_t operator()(const TagKey& k) const;
  };

 private:
  void addSpecimens(const std::string& prefix, bool with_kind, Family& f,
                    core::telemetry::Sample& s);
  bool handleHighTagRate();
  void postEvent(const std::string& level, const std::string& message);
  std::unique_ptr<agents::queryagent::tagrate::Detector> newDetector() const;
  void nextInsertBlock();
  void block(const std::string& name);

  SampleMetricsInputs in_;
  QaOptions& o_;
  // One table per action letter q e f p c.
  std::unordered_map<uint64_t, std::unique_ptr<Family>> ids_[5];
  std::unique_ptr<Family> totals_;
  std::unordered_map<std::string, std::unique_ptr<Family>> dbs_, users_, verbs_, callers_;
  std::unordered_map<TagKey, std::unique_ptr<Family>, TagKeyHash> tagged_;
  std::unique_ptr<Family> tag_totals_;
  struct Histogram;
  std::unique_ptr<Histogram> hist_;
  uint64_t events_ = 0;
  uint64_t truncated_ = 0;
  // Completed executions and quantile insertions since the last second tick;
  // one execution in each block of insert_every_ is inserted (from the last
  // second's count, so that a steady load is sampled across the whole
  // second), the one at insert_pick_, drawn for each block; insert_pos_ is
  // the place in the block.
  uint64_t second_completed_ = 0;
  uint64_t second_inserted_ = 0;
  uint64_t insert_every_ = 1;
  uint64_t insert_pos_ = 0;
  uint64_t insert_pick_ = 0;
  std::minstd_rand insert_rand_;
  uint32_t current_second_;
  class SecondClock;
  std::unique_ptr<SecondClock> second_clock_;  // the tag-rate detector's: current_second_
  std::unique_ptr<agents::queryagent::tagrate::Detector> detector_;
  std::vector<Family*> touched_;  // reused from event to event
  std::vector<QueryTag> event_tags_;
  std::string tput_name_;
  uint64_t misfires_ = 0;
  std::optional<core::SteadyTime> last_misfire_info_;
};

// The task: events, second ticks and minute ticks until the events queue or
// the second ticks close (in dry-run, a closed events queue keeps the ticks
// served until a second tick carries the zero time).
void SampleMetrics(SampleMetricsInputs in);

}  // namespace agents::dbagent
