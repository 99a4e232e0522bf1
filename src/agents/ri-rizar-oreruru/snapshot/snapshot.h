// snapshot.h: discarding the statistics snapshot of a connection.
//
// Within a transaction PostgreSQL serves its statistics views from a snapshot
// taken at first access, so a connection that reads them every second can
// see stale counters. pg_stat_clear_snapshot() discards it. The start-up asks
// once whether the server lets us call it; when it does, the database pollers
// run on ticks forwarded only after a clear (ClearPgStatSnapshotTicker),
// otherwise on the global one-second ticker.
//
//   snapshot::Clearer clearer;                      // one per process (main)
//   if (clearer.Supported(db)) ...snapshot ticker... else ...global ticker...
//   (void)clearer.Clear(db);                        // pollers, before reading
#pragma once

#include <atomic>
#include <functional>

#include "agents/checkin/checkin.h"
#include "core/chan.h"
#include "core/clock.h"
#include "core/result.h"
#include "sqlgate/sqlgate.h"

namespace agents::ri_rizar_oreruru::snapshot {

// "pg_stat_clear_snapshot() unsupported": returned by Clear, without running
// anything, until the probe found the call supported.
const core::Error& ErrUnsupported();

// How the probe waits between tries (a real sleep in the agent).
using SleepFunc = std::function<void(core::Duration)>;

// The probe's tries and the pause after a failed one.
inline constexpr int kProbeTries = 3;
inline constexpr core::Duration kProbePause = std::chrono::seconds(1);

class Clearer {
 public:
  explicit Clearer(SleepFunc sleep = nullptr);

  // Up to kProbeTries clears, kProbePause apart. Supported only when one of
  // them succeeds: undefined_function ends the probe at once, and a server
  // that refuses the call every time (no privilege, or failing for any other
  // reason) is unsupported, since its clears would fail on every tick and
  // starve the database pollers. Once supported, true without asking again.
  bool Supported(sqlgate::DB& db);

  // Runs the clear when supported; ErrUnsupported otherwise.
  core::Status Clear(sqlgate::DB& db);

  bool Available() const { return available_.load(); }

 private:
  SleepFunc sleep_;
  // Written by the start-up before the ticker task and the pollers start.
  std::atomic<bool> available_{false};
};

// The ticker task body: for every tick of `in`, clear the snapshot; on
// success forward the tick's time on `out` (newest pending tick wins; waits
// until the receiver takes it), on error withhold it. The check-in records
// "OK" or "Error"; errors are logged once at WARN while unchanged (then at
// DEBUG). Returns when `in` is closed.
void ClearPgStatSnapshotTicker(core::Chan<core::WallTime> in, sqlgate::DB& db,
                               core::Chan<core::WallTime> out, Clearer& clearer,
                               const checkin::StatePtr& state,
                               const core::Clock& clock = core::RealClock());

}  // namespace agents::ri_rizar_oreruru::snapshot
