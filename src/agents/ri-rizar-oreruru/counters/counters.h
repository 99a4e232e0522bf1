// counters.h: four pollers that turn the server's cumulative statistics into
// per-second samples and notice restarts.
//
//   counters::Env env{.metrics = q.metrics, .events = q.events, .host_id = host,
//                     .snapshot_available = [&] { return clearer.Available(); }};
//   GoRobust([=, &db] { counters::PgStatDatabasesTask(env, oneSecDb, db, interval, tput_obs); });
//   GoRobust([=, &db] { counters::BgwriterTask(env, oneSecDb, db, interval); });
//   GoRobust([=, &db] { counters::TxIdTask(env, oneSecDb, db); });
//   GoRobust([=, &db] { counters::UptimeTask(env, GlobalTicker(), db); });
//
// Each poller does one cycle per tick and returns when its tick queue closes
// (or at once when switched off or when the view offers nothing to read).
// The I/O-free halves (CounterCycle, TxIdCycle, UptimeTracker) are what the
// bodies run on each row they read, so tests feed them rows and seconds.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agents/checkin/checkin.h"
#include "agents/eventreporter/eventreporter.h"
#include "agents/ri-rizar-oreruru/faultloop/faultloop.h"
#include "core/chan.h"
#include "core/clock.h"
#include "core/polytick/polytick.h"
#include "core/result.h"
#include "core/telemetry/telemetry.h"
#include "core/ts/ts.h"
#include "sqlgate/sqlgate.h"

namespace agents::ri_rizar_oreruru::counters {

using Ticks = core::Chan<core::WallTime>;

// What every poller shares. Copies refer to the same queues.
struct Env {
  mutable core::Chan<core::telemetry::Sample> metrics;  // handles: sending changes no Env
  mutable eventreporter::EventsChan events;
  uint64_t host_id = 0;
  // Whether statistics snapshots are cleared each second; without it a
  // cycle reads inside a transaction of its own. Empty: false.
  std::function<bool()> snapshot_available;
  checkin::Table* checkins = nullptr;  // null: the process table
  core::Clock* clock = nullptr;        // action timers and events; null: the real clock
};

inline constexpr char kRestartEvent[] = "Database Server Restart";
inline constexpr char kConnectionErrorEvent[] = "Database Connection Error";
inline constexpr char kUptimeMetric[] = "pgsql.status.uptime";
inline constexpr char kTxIdMetric[] = "pgsql.status.txid";

// Sums of pg_stat_database, with "pgsql.status.questions"; offers each
// second's questions value to tput without waiting (a full queue costs the
// observation and sets the check-in to "Error", never the sample).
void GetPgStatDatabases(const Env& env, Ticks ticks, sqlgate::DB& db, int64_t interval,
                        faultloop::ObsChan tput);
// pg_stat_bgwriter as read.
void GetBgwriter(const Env& env, Ticks ticks, sqlgate::DB& db, int64_t interval);
// "pgsql.status.txid" once a minute at a host-dependent second, repeated on
// the other ticks; ends for good when the server refuses the first read (a
// first read that cannot reach it is tried again next tick). state may be null.
void GetTxId(const Env& env, Ticks ticks, sqlgate::DB& db, const checkin::StatePtr& state);
// Uptime: restart and connection-error events.
void GetUptime(const Env& env, Ticks ticks, sqlgate::DB& db);

// The task bodies: check-in, a subscription under the check-in name, the
// poller, then the exit steps ("Exited" on every way out, the subscription
// removed on every way out). PgStatDatabasesTask closes tput only when the
// poller returned normally: a body restarted after a panic goes on feeding
// the same queue. The ticker is the per-second database ticker for the first
// three and the global ticker for UptimeTask.
void PgStatDatabasesTask(const Env& env, core::polytick::Ticker ticker, sqlgate::DB& db,
                         int64_t interval, faultloop::ObsChan tput);
void BgwriterTask(const Env& env, core::polytick::Ticker ticker, sqlgate::DB& db, int64_t interval);
void TxIdTask(const Env& env, core::polytick::Ticker ticker, sqlgate::DB& db);
void UptimeTask(const Env& env, core::polytick::Ticker ticker, sqlgate::DB& db);

// One counter view's cycle, prepared once from the columns the server has.
class CounterCycle {
 public:
  enum class View { kDatabase, kBgwriter };

  // The known columns among `columns` (the probe's column names, in the
  // server's order, any case). Error Is(ErrNoKnownColumns()) when none is known.
  static core::Result<CounterCycle> Prepare(View view, const std::vector<std::string>& columns,
                                            uint64_t host_id);

  // "SELECT SUM(a), SUM(b) FROM pg_stat_database" (bare names for the
  // bgwriter), without the query prefix.
  const std::string& Query() const { return query_; }
  // The select items joined by ", ".
  const std::string& Items() const { return items_; }
  // One value per column in use, in query order.
  size_t Width() const { return columns_.size(); }

  struct Output {
    core::telemetry::Sample sample;
    // pg_stat_database only: xact_commit + xact_rollback, also in the sample
    // as "pgsql.status.questions".
    std::optional<faultloop::Observation> tput;
  };
  // The sample of one cycle from the row the cycle query returned, stamped
  // with now's second. Error Is(ErrNoMetrics()) when it would be empty, or
  // when the row does not match the query's width.
  core::Result<Output> Run(std::span<const double> row, core::ts::Ts now) const;

 // One known column of a view (the tables are in cycle.cc).
  struct Column;

 private:
  View view_ = View::kDatabase;
  uint64_t host_id_ = 0;
  std::vector<const Column*> columns_;
  std::string items_;
  std::string query_;
};

// The view has no column this agent turns into a metric.
const core::Error& ErrNoKnownColumns();
// A cycle that produced no metric.
const core::Error& ErrNoMetrics();

// The transaction-id schedule and its last sample: read on the first tick and
// then at this host's second of each minute; repeat the last value otherwise.
class TxIdCycle {
 public:
  explicit TxIdCycle(uint64_t host_id);
  // Whether the tick at `now` reads the server.
  bool NeedsRead(core::ts::Ts now) const;
  bool HasValue() const { return last_.has_value(); }
  // The server is a standby (it assigns no ids while in recovery): until a
  // first value, only the host's second of each minute reads again, so a
  // promotion is seen within a minute.
  void SetInRecovery() { in_recovery_ = true; }
  bool InRecovery() const { return in_recovery_; }
  // A read gave `txid`: remembers its low 32 bits and returns a fresh sample.
  core::telemetry::Sample Run(uint64_t txid, core::ts::Ts now);
  // The last value again with now's second, as a sample of its own (a sample
  // shares its points with its copies, and the queue's reader owns it).
  // Requires: HasValue().
  core::telemetry::Sample Repeat(core::ts::Ts now) const;

 private:
  uint64_t host_id_;
  uint32_t seed_;
  std::optional<double> last_;
  bool in_recovery_ = false;
};

// Restart detection over uptime readings. A reading below the baseline is a
// restart. So is a server start second (read second - uptime) that moved
// forward by more than 2 s since the last good reading: a restart while the
// agent could not read (or one that came back to an uptime above a small
// baseline) would otherwise go unseen. The baseline is the first uptime seen
// after start or after the last restart, so the message names it ("uptime 100
// -> 5"). Read seconds come from the agent's steady clock, which no setting of
// the wall clock moves.
//
// A read that waited (the connection is shared, one statement at a time, and
// a size scan can hold it for seconds) sees a larger uptime than when it was
// sent, so its start second looks earlier by up to `late` seconds. The
// reference is therefore the latest start the previous reading allows (read
// second + late - uptime), and the new reading is judged by the earliest it
// allows (read second - uptime): neither a late reading nor a prompt one
// after it is a restart.
//
// Uptime is the server's wall clock less its start time, so a server clock
// set back moves the start second forward too. A restart since the last good
// reading leaves an uptime no longer than the time since that reading; a moved
// start second with a longer uptime is such a clock step, not a restart.
class UptimeTracker {
 public:
  // Start seconds this far apart are one start: the tick is a whole second
  // and the server rounds its uptime, so a prompt reading drifts by one.
  static constexpr int64_t kStartSlack = 2;

  struct Restart {
    uint32_t baseline;  // for the message "uptime %d -> %d"
    uint32_t uptime;
  };
  enum class Outcome { kFirst, kInvalid, kSame, kRestart };
  // `read_second`: the steady clock's second when the read was sent; `late`:
  // whole seconds from then to the end of the read.
  Outcome Reading(uint32_t read_second, uint32_t uptime, Restart* restart, uint32_t late = 0);
  uint32_t Baseline() const { return baseline_; }

 private:
  uint32_t baseline_ = 0;
  std::optional<int64_t> start_second_;  // latest start the last good reading allows
  int64_t last_read_ = 0;                // read second of the last good reading
};

}  // namespace agents::ri_rizar_oreruru::counters
