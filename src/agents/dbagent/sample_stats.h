// sample_stats.h: SampleStats, the task that turns query events into query
// samples: for every event it offers the digest to the digest queue (and
// logs newly queued ones to the query log), runs the sampling filter chain
// and, when the chain selects the event, hands a QuerySample to the samples
// queue without waiting. Texts are cut to the configured byte limits.
//
//   dbagent::SampleStatsInputs in;
//   in.events = events; in.digests = dq; in.samples = samples_queue;
//   in.settings = dbagent::SampleSettings::From(dbagent::Options());
//   core::StartTask("SampleStats", [in] { dbagent::SampleStats(in); });  // ends when events close
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "agents/dbagent/options.h"
#include "agents/dbagent/query_log.h"
#include "agents/proto/query/query_event.h"
#include "agents/queries/digest_queue.h"
#include "agents/queryagent/filter/filter.h"
#include "agents/queryagent/filter/probability/probability.h"
#include "api-client/event_records.h"
#include "core/chan.h"
#include "core/clock.h"

namespace agents::dbagent {

using agents::proto::query::QueryEventPtr;
using SamplePtr = std::shared_ptr<api_client::QuerySample>;

// The outcome codes SampleStats can report per step.
enum SampleDigestState : uint8_t {
  kSampleSent = 0,        // handed to the samples queue
  kSampleQueueFull = 1,   // samples queue full: the sample was discarded
  kStateAudit = 2,        // the chain's result is Audit
  kStateImportant = 3,    // ... Important
  kStateRateLimited = 4,  // ... RateLimited
  kStateDropped = 5,      // ... Drop
  kDigestQueued = 6,      // the digest was newly queued for upload
  kDigestQueueFull = 7,   // the digest queue was full
};

// Optional on an event: a plan that came with it.
class QueryEventWithPlan {
 public:
  virtual ~QueryEventWithPlan() = default;
  virtual std::string Plan() const = 0;
};

// What sample selection reads of the options. The start-up has brought both
// lengths into 1..63488 and the important one up to at least the other.
struct SampleSettings {
  double sample_min_family_time = 1;
  double sample_interval = 360;
  int64_t max_sample_slots = 7500;
  int64_t sample_rate_limit = 120;
  int64_t max_sample_length = 4096;
  int64_t max_important_sample_length = 16384;
  bool dry_run = false;
  uint64_t host_id = 0;

  static SampleSettings From(const QaOptions& o);
};

struct SampleStatsInputs {
  core::Chan<QueryEventPtr> events;
  std::shared_ptr<agents::queries::DigestQueue> digests;  // may be absent
  std::optional<core::Chan<SamplePtr>> samples;
  std::optional<core::Chan<SampleDigestState>> states;   // sends wait
  // When set, an event whose digest was truncated gives a truncated sample.
  bool truncated_digest_flag = false;
  SampleSettings settings;
  QueryLog* query_log = nullptr;  // when the query-log option is set
  core::Clock* clock = &core::RealClock();
  // The probability filter's draws; empty: seeded from the system.
  agents::queryagent::filter::probability::RandomSource random;
};

// The chain of sample selection: eligible, long-running, probability,
// query-error, limit, unsampled, own-statement.
agents::queryagent::filter::FilterChain NewSelectionChain(
    const SampleSettings& s, agents::queryagent::filter::probability::RandomSource random);

// Runs until the events queue is closed and drained. Queues given to it are
// neither closed nor drained by it.
void SampleStats(SampleStatsInputs in);

// The sample for one selected event (steps of text cutting included), for the
// result bits `r`; exposed for the statement sampler's tests and this one's.
SamplePtr BuildSample(const agents::proto::query::QueryEvent& e,
                      agents::queryagent::filter::Result r, const SampleSettings& s,
                      bool truncated_digest_flag);

}  // namespace agents::dbagent
