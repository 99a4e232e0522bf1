// loop.h: GetQueryMetrics, the task that reads every pg_stat_statements row
// once a tick, aggregates the rows per user, statement and database, and sends
// one sample of per-second rates (with the loop's own gauges) on the metrics
// queue; on the way it feeds new statement digests to the digest queue and
// attaches users and databases to query ids as query tags. When the
// statistics query itself gets slow it stops reading for a while.
//
//   LoopParams p{.metrics = metrics, .ticks = sub.C(), .db = dedicated, ...};
//   GetQueryMetrics(p);   // returns when the ticks close (or "not supported")
#pragma once

#include <memory>
#include <optional>

#include "agents/checkin/checkin.h"
#include "agents/dbagent/query_tags.h"
#include "agents/queries/digest_queue.h"
#include "agents/ri-rizar-oreruru/querymetrics/owed.h"
#include "agents/ri-rizar-oreruru/querymetrics/providers.h"
#include "agents/ri-rizar-oreruru/querymetrics/summary.h"
#include "agents/ri-rizar-oreruru/snapshot/snapshot.h"
#include "agents/ri-rizar-oreruru/statements/selector.h"
#include "core/chan.h"
#include "core/clock.h"
#include "core/polytick/polytick.h"
#include "core/telemetry/telemetry.h"
#include "ewma/ewma.h"
#include "sqlgate/sqlgate.h"

namespace agents::ri_rizar_oreruru::querymetrics {

// The statistics query is skipped for `backoff_sleep` once its smoothed run
// time is above this.
inline constexpr double kBackoffThresholdNs = 8.5e8;
inline constexpr double kRunTimeAverageAge = 40;
inline constexpr size_t kExpectedColumns = 21;
inline constexpr size_t kHolderRoom = 20000;
// A set-up that failed for a passing reason is tried again after this.
inline constexpr core::Duration kSetupRetry = std::chrono::minutes(1);
// A set-up failure that goes on is told with pauses of up to 2^10 s (about
// 17 minutes) between lines.
inline constexpr int kSetupBackoffMax = 10;

// The smoothed run time of the statistics query and the decision to back off.
// Its average reads 0 until more than 10 runs were added, so the first ten
// never trigger a back-off.
class RunTimeGuard {
 public:
  RunTimeGuard();
  // Adds one run; true when the average is now above the threshold.
  bool Add(core::Duration run);
  double AverageNs() const;
  // After a back-off: the average restarts from 0 (and counts as warm).
  void Reset();

 private:
  std::shared_ptr<ewma::MovingAverage> avg_;
};

struct LoopParams {
  core::Chan<core::telemetry::Sample> metrics;
  // New digests go here (none: accepted and dropped).
  std::shared_ptr<queries::DigestQueue> digests;
  core::Chan<core::WallTime> ticks;  // the values are not used
  sqlgate::DB db;                    // the loop's own connection
  OptimizationType optimization = OptimizationType::kCPU;
  core::Duration backoff_sleep = std::chrono::minutes(5);  // stat-stmts-sleep-time
  int64_t max_query_slots = 20000;
  checkin::StatePtr checkin;

  statements::Catalogue* catalogue = nullptr;  // the process catalogue
  snapshot::Clearer* clearer = nullptr;        // none: no snapshot clearing
  std::optional<dbagent::QueryTagsChan> query_tags;  // none: no tags
  uint64_t host_id = 0;
  bool digest_metrics = true;
  const core::Clock* clock = nullptr;  // none: the real clock
  SleepFunc sleep;                     // back-off sleep; none: the real one
  core::Duration setup_retry = kSetupRetry;
};

// The notify function of the query-id provider: offers the digest to the
// queue; false only when the queue is full. A refused digest is kept in
// `owed` (when given) to be offered again.
NotifyFunc DigestQueueNotify(std::shared_ptr<queries::DigestQueue> digests,
                             std::shared_ptr<OwedDigests> owed = nullptr);

void GetQueryMetrics(LoopParams p);

// Opens the loop's own connection (the agent: driver::GetDB on the final
// credentials, quiet, read-only).
using ConnectFunc = std::function<core::Result<sqlgate::DB>()>;

// Task body "GetQueryMetrics": opens the loop's connection, again after a
// failure (logged when it changes, p.checkin at Error meanwhile) with the
// connect loop's waits on `clock`, until it opens or the ticker stops; then
// subscribes to the ticker, runs GetQueryMetrics on them (p.ticks and p.db
// are filled here), lets go of the subscription and closes the connection.
void QueryMetricsTask(const ConnectFunc& connect, core::polytick::Ticker ticker, LoopParams p,
                      core::Clock& clock = core::RealClock());

}  // namespace agents::ri_rizar_oreruru::querymetrics
