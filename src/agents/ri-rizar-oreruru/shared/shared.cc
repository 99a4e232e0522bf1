// shared.cc: the agent core's process-wide queues and values.
#include "agents/ri-rizar-oreruru/shared/shared.h"

#include "agents/queries/digest_queue.h"
#include "core/keep.h"

namespace agents::ri_rizar_oreruru::shared {

AgentQueues::AgentQueues()
    : metrics(kMetricsCapacity),
      samples(kSamplesCapacity),
      settings(common::sendstuff::NewVarsCh()),
      events(eventreporter::NewEventsChan()) {}

namespace {
// Made at load time and never destroyed: tasks may still use them while the
// process ends.
struct All {
  AgentQueues queues;
  common::AtomicBool high_alert{false};
  common::AtomicBool statement_metrics_running{false};
  common::AtomicUint64 track_activity_query_size{kDefaultTrackActivityQuerySize};
  common::AtomicUint64 log_min_duration_statement{0};
  StartupFlags flags;
};
All*& all() {
  static All* a = core::KeepForever(new All());
  return a;
}
[[maybe_unused]] const bool kMadeAtLoad = (all(), true);
}  // namespace

AgentQueues& Queues() { return all()->queues; }
common::AtomicBool& HighAlert() { return all()->high_alert; }
common::AtomicBool& StatementMetricsRunning() { return all()->statement_metrics_running; }
common::AtomicUint64& TrackActivityQuerySize() { return all()->track_activity_query_size; }
common::AtomicUint64& LogMinDurationStatement() { return all()->log_min_duration_statement; }
StartupFlags& Flags() { return all()->flags; }

void ResetForTest() { all() = core::KeepForever(new All()); }  // the old one may still be in use: kept

}  // namespace agents::ri_rizar_oreruru::shared
