// shared.h: what the agent core's tasks share: four queues made before
// start-up begins, three atomic values, and the flags and handles start-up
// writes once on the main task before the tasks that read them start.
//
//   auto& q = shared::Queues();
//   q.metrics.Send(std::move(sample));                 // waits for room
//   (void)eventreporter::SendEvent(q.events, std::move(ev));   // never waits
//   shared::TrackActivityQuerySize().Get();             // 1024 until SHOW ALL
//
// The shutdown hook closes the samples and metrics queues; the settings and
// events queues are never closed.
#pragma once

#include <cstdint>
#include <memory>

#include "agents/common/atomic.h"
#include "agents/common/sendstuff/sendstuff.h"
#include "agents/eventreporter/eventreporter.h"
#include "api-client/event_records.h"
#include "core/chan.h"
#include "core/telemetry/telemetry.h"

namespace agents::queries {
class DigestQueue;
}

namespace agents::ri_rizar_oreruru::shared {

inline constexpr size_t kMetricsCapacity = 400;
inline constexpr size_t kSamplesCapacity = 256;

// A sample on the samples queue belongs to its reader once sent (the same
// element type as the sniffer intake's queue).
using SamplePtr = std::unique_ptr<api_client::QuerySample>;
using MetricsChan = core::Chan<core::telemetry::Sample>;
using SamplesChan = core::Chan<SamplePtr>;
using SettingsChan = common::sendstuff::VarsChan;
using EventsChan = eventreporter::EventsChan;

struct AgentQueues {
  AgentQueues();
  MetricsChan metrics;    // 400; the aggregator sender is the only reader
  SamplesChan samples;    // 256; the sample hand-off or the uploader
  SettingsChan settings;  // 10; the settings uploader
  EventsChan events;      // 40; the event reporter
};

// The process's queues (made on first use, before main's first step).
AgentQueues& Queues();

// Raised by the high-alert keeper; read by the SHOW ALL poller.
common::AtomicBool& HighAlert();
// track_activity_query_size when it reads as an integer of at least 100
// (the server's lower bound); 1024 until then.
inline constexpr uint64_t kDefaultTrackActivityQuerySize = 1024;
common::AtomicUint64& TrackActivityQuerySize();
// log_min_duration_statement in milliseconds; 0 until SHOW ALL ran.
common::AtomicUint64& LogMinDurationStatement();
// Set while the statements loop reads query metrics; read by the PgBouncer
// stats poller, whose totals stand in for them otherwise.
common::AtomicBool& StatementMetricsRunning();

// Written by start-up before the readers start, never again.
struct StartupFlags {
  bool off_host_mode = false;           // enable-stat-stmts or a slow-log source
  bool helper_funcs_available = false;  // helper functions usable and recent enough
  std::shared_ptr<queries::DigestQueue> digest_queue;  // none behind a lone PgBouncer
};
StartupFlags& Flags();

// For tests that build their own state: fresh queues and values.
void ResetForTest();

}  // namespace agents::ri_rizar_oreruru::shared
