// vacuum.h: how long ago user tables were last vacuumed (manually and by
// autovacuum), and the tracker that raises a "Long-running autovacuum" event
// when an autovacuum worker has been on one table past a configured level.
//
// The vacuum-age task (start-up):
//   auto st = checkin::StartWithTimeout("getVacuumMetrics", 0s);
//   auto sub = GlobalTicker().Subscribe("getVacuumMetrics");
//   GoRobust([=]() mutable { vacuum::GetVacuumMetrics(metrics, sub.C(), db, st, host_id);
//                            sub.Unsubscribe(); st->Exit(); });
// The tracker has no task: the activity poller owns one and drives it:
//   vacuum::AutovacuumTracker tracker(options::Get().vacuum_event_thresholds, host_id);
//   if (auto key = vacuum::AutovacuumTableKey(query)) seen.insert(*key);
//   tracker.AdvanceAndSend(tick, steady, seen, events);   // after each clean cycle
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agents/checkin/checkin.h"
#include "api-client/event_records.h"
#include "core/chan.h"
#include "core/clock.h"
#include "core/duration.h"
#include "core/telemetry/telemetry.h"
#include "core/ts/ts.h"
#include "sqlgate/sqlgate.h"

namespace agents::ri_rizar_oreruru::vacuum {

inline constexpr char kCheckinName[] = "getVacuumMetrics";
inline constexpr char kSinceVacuum[] = "pgsql.vacuum.time_since_last_vacuum";
inline constexpr char kSinceAutovacuum[] = "pgsql.vacuum.time_since_last_autovacuum";
// Reading pg_stat_user_tables is slow on servers with many tables, and the
// ages move slowly: read every 61 ticks (not 60, so the read drifts across
// the other once-a-minute pollers) and repeat the values in between.
inline constexpr int64_t kReadEveryTicks = 61;

// The vacuum-age poller's state; no I/O.
class VacuumAges {
 public:
  explicit VacuumAges(uint64_t host_id);

  // Whether this tick reads the server (the first, then every 61st).
  bool ReadDue() const { return tick_ % kReadEveryTicks == 0; }
  bool FirstRead() const { return tick_ == 0; }
  // A successful read's two ages in seconds: an absent one (no vacuum on
  // record) drops the value, one not above 0 leaves it.
  void Apply(std::optional<double> since_vacuum, std::optional<double> since_autovacuum);
  // The values of this moment as a sample at second t (its own point map), or
  // nothing while no value is known.
  std::optional<core::telemetry::Sample> SampleAt(core::ts::Ts t) const;
  // Ends the tick (every tick, whatever happened on it).
  void Next() { ++tick_; }
  // After a first read that could not be run: the next tick is a first read
  // again.
  void ReadAgain() { tick_ = 0; }

 private:
  uint64_t host_;
  int64_t tick_ = 0;
  std::optional<double> vacuum_us_;
  std::optional<double> autovacuum_us_;
};

// The poller: returns when `ticks` closes or when its first read is refused
// for good (no such view or column, no right to it). A first read that could
// not be run (the server restarting, a statement timed out, the connection
// lost) is made again on the next tick.
void GetVacuumMetrics(core::Chan<core::telemetry::Sample> metrics, core::Chan<core::WallTime> ticks,
                      sqlgate::DB& db, const checkin::StatePtr& state, uint64_t host_id);

inline constexpr char kLongAutovacuumType[] = "Long-running autovacuum";

// "schema.table" in lower case from an autovacuum worker's query text
// ("autovacuum: VACUUM ANALYZE public.orders"), or nothing (not a worker, an
// index operation, a name that is not schema.table, a name with a blank).
std::optional<std::string> AutovacuumTableKey(std::string_view query);

// Lower-cases UTF-8 text code point by code point (table names need not be
// ASCII); bytes that are not valid UTF-8 are kept as they are.
std::string LowerText(std::string_view s);

class AutovacuumTracker {
 public:
  // thresholds: level ("info", "warn", "crit") -> how long a worker may run
  // on one table before that level's event. Empty: the tracker does nothing.
  AutovacuumTracker(std::map<std::string, core::Duration> thresholds, uint64_t host_id);

  bool Enabled() const { return !thresholds_.empty(); }

  // After a clean activity cycle at `tick` that saw autovacuum workers on
  // `seen`: forgets the tables no longer seen, starts the new ones (no event
  // on their first tick) and returns one event per level newly passed.
  // `steady` is the steady clock's reading at the tick: a run's time is
  // measured on it, so a wall clock set back or forward (or back and then
  // forward again) neither hides a long run nor reports a short one as long.
  std::vector<api_client::Event> Advance(core::WallTime tick, core::SteadyTime steady,
                                         const std::set<std::string>& seen);
  // Advance, sending each event on `events` (waiting for room) when given.
  void AdvanceAndSend(core::WallTime tick, core::SteadyTime steady, const std::set<std::string>& seen,
                      const std::optional<core::Chan<api_client::Event>>& events);

  size_t Tracked() const { return tables_.size(); }

 private:
  struct State {
    core::SteadyTime start;
    std::set<std::string> triggered;
  };
  std::map<std::string, core::Duration> thresholds_;
  uint64_t host_;
  std::map<std::string, State> tables_;
};

}  // namespace agents::ri_rizar_oreruru::vacuum
