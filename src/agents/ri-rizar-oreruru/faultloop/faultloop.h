// faultloop.h: the fault-detection loop and the high-alert keeper.
//
// The loop pairs, by second, the running total of completed queries with the
// number of active backends (or, behind a lone PgBouncer, its request total
// and active server connections), turns the total into a rate and feeds the
// stall and pile-up detectors. A fault that begins goes to the fault-file
// tracker; one that ends goes to the service as an event and is counted in
// "pgsql.status.quorvantide_faults".
//
// The keeper watches the faults other agents of the host wrote (read back by
// the tracker) and keeps the high-alert flag up for fault-duration after each.
//
// Start-up wiring:
//   faultloop::ObsChan tput(faultloop::kObservationCapacity), conc(...);
//   core::Chan<api_client::Event> to_send(faultloop::kFaultsCapacity), received(...);
//   GoRobust: faultloop::DetectFaultsTask(params, GlobalTicker());     // task "detectFaults"
//   GoRobust: faultloop::SendFaultsTask({.faults_received = received,
//               .fault_duration = Common().fault_duration, .high_alert = &shared::HighAlert()},
//               GlobalTicker());                                        // task "sendFaults"
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agents/checkin/checkin.h"
#include "agents/common/atomic.h"
#include "api-client/event_records.h"
#include "core/chan.h"
#include "core/clock.h"
#include "core/duration.h"
#include "core/polytick/polytick.h"
#include "core/result.h"
#include "core/telemetry/telemetry.h"
#include "core/ts/ts.h"

namespace agents::ri_rizar_oreruru::faultloop {

// One throughput (running total) or concurrency observation of one second.
struct Observation {
  double value = 0;
  core::ts::Ts timestamp;
};
using ObsChan = core::Chan<Observation>;

inline constexpr size_t kObservationCapacity = 5;
inline constexpr size_t kFaultsCapacity = 5;

inline constexpr char kQuestionsMetric[] = "pgsql.status.questions";
inline constexpr char kBouncerQueriesMetric[] = "host.totals.queries.tput";
inline constexpr char kFaultsMetric[] = "pgsql.status.quorvantide_faults";

// Pairs the two kinds of observation by second and turns the running total
// into a rate. Used by the loop's task only.
class Pairing {
 public:
  explicit Pairing(bool pgbouncer_mode) : pgbouncer_mode_(pgbouncer_mode) {}
  void Tput(const Observation& o) { tput_ = o; }
  void Conc(const Observation& o) { conc_ = o; }
  // The rate and concurrency of the second both kinds last reported, when
  // they name the same second; the rate is 0 for the first pair and when the
  // total went down (a statistics reset). Nothing for the second of the last
  // pair again (a clock set back within the second): its total only becomes
  // the base of the next rate.
  std::optional<core::telemetry::LittleObservation> Pair();
  // Whether the latest pair was the first: it only sets the base total, and
  // its rate of 0 is no measurement.
  bool LastWasFirst() const { return last_was_first_; }

 private:
  bool pgbouncer_mode_;
  Observation tput_;
  Observation conc_;
  double prev_total_ = 0;
  core::ts::Ts prev_ts_;
  bool last_was_first_ = false;
};

struct LoopParams {
  core::Chan<core::telemetry::Sample> metrics;
  core::Chan<api_client::Event> events;
  core::Chan<api_client::Event> faults_to_send;  // to the tracker
  ObsChan tput;
  ObsChan conc;
  // A PgBouncer was detected and there is no connection to the server.
  bool pgbouncer_mode = false;
  uint64_t host_id = 0;
  bool disable_pileup_detector = true;
  // The detectors to register; empty: "stall", and "pile-up" unless
  // disable_pileup_detector.
  std::vector<std::string> detectors;
};

// The throughput metric the fault events name.
inline const char* ThroughputMetric(bool pgbouncer_mode) {
  return pgbouncer_mode ? kBouncerQueriesMetric : kQuestionsMetric;
}

// The loop; returns when both observation queues are closed (an error only
// when the detectors cannot be made).
core::Status DetectFaults(LoopParams p);

// The task body "detectFaults": its check-in (Started ... Exited) and a dry
// subscription of the ticker held while the loop runs.
void DetectFaultsTask(LoopParams p, core::polytick::Ticker ticker,
                      checkin::Table& checkins = checkin::Default());

// The high-alert decision, one fault or tick at a time.
class Keeper {
 public:
  Keeper(core::Duration fault_duration, common::AtomicBool* high_alert)
      : fault_duration_(fault_duration), high_alert_(high_alert) {}
  // A fault of another agent: counted from the last tick seen, or, when it
  // came before the first tick, from the first tick.
  void OnFault();
  // Sets the flag to whether the tick is within fault-duration of the last
  // fault; logs "fault high-alert period ended" when that clears it.
  void OnTick(core::WallTime t);

 private:
  core::Duration fault_duration_;
  common::AtomicBool* high_alert_;
  core::WallTime last_tick_{};
  core::WallTime last_fault_{};  // the zero time: no alert before the first fault
  bool fault_before_first_tick_ = false;
};

struct KeeperParams {
  core::Chan<api_client::Event> faults_received;  // from the tracker
  core::Duration fault_duration = std::chrono::seconds(15);
  common::AtomicBool* high_alert = nullptr;
};

// The keeper over a tick queue; returns when the queue closes.
void SendFaults(const KeeperParams& p, core::Chan<core::WallTime> ticks,
                const checkin::StatePtr& state);

// The task body "sendFaults": check-in "sendFaults", subscription "sendFaults"
// (removed when the ticker stops).
void SendFaultsTask(const KeeperParams& p, core::polytick::Ticker ticker,
                    checkin::Table& checkins = checkin::Default());

}  // namespace agents::ri_rizar_oreruru::faultloop
