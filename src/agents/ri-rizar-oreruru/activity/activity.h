// activity.h: the activity poller. Once a tick it reads pg_stat_activity
// (directly, or through the helper function get_processlist for a role that
// may not) and turns it into gauges of backend states, users, running
// queries, open and waiting transactions and vacuum ages; on the way it feeds
// the fault loop's concurrency input, the client metadata cache, the digest
// queue, the long-running autovacuum tracker, "Long Running Query" events and
// the lock detector and lock metrics (locks.h).
//
// Start-up wiring (task "getPgStatActivity", on oneSecDb):
//   activity::ActivityEnv env;  env.db = &db;  env.metrics = q.metrics;  env.events = q.events;
//   env.digests = shared::Flags().digest_queue;  env.conc_obs = concObs;  env.direct = !caps.cant_access_pg_stat_activity;
//   env.options = {.host_id, .vacuum_thresholds = opts.vacuum_event_thresholds,
//                  .long_running_threshold = opts.long_running_event_threshold,
//                  .client_meta = &client_meta, .cache_clients = !off_host && !disable_sampling,
//                  .lock_detector = opts.enable_plist_lock_detector.String() == "true"};
//   env.state = checkin::StartWithTimeout("getPgStatActivity", 0s);  feature "DB Processlist" mirrors it
//   GoRobust: activity::GetPgStatActivity(env, sub.C()); then close concObs, Unsubscribe, env.state->Exit().
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "agents/checkin/checkin.h"
#include "agents/ri-rizar-oreruru/activity/locks.h"
#include "agents/ri-rizar-oreruru/clientmeta/clientmeta.h"
#include "agents/ri-rizar-oreruru/faultloop/faultloop.h"
#include "agents/ri-rizar-oreruru/vacuum/vacuum.h"
#include "api-client/event_records.h"
#include "core/chan.h"
#include "core/clock.h"
#include "core/digest/digest.h"
#include "core/telemetry/telemetry.h"
#include "sql/convert.h"
#include "sql/null.h"
#include "sqlgate/sqlgate.h"

namespace agents::queries {
class DigestQueue;
}

namespace agents::ri_rizar_oreruru::activity {

inline constexpr char kCheckinName[] = "getPgStatActivity";
inline constexpr char kLongRunningType[] = "Long Running Query";
inline constexpr char kActivityTimer[] = "Query pg_stat_activity";
inline constexpr char kDirectProbe[] = "SELECT *, now() AS now FROM pg_stat_activity LIMIT 1";
inline constexpr char kHelperProbe[] = "SELECT * FROM quorvantide.get_processlist()";
// A user name in a metric name is cut to this many bytes.
inline constexpr size_t kMaxUserKey = 32;

// The scan targets of one process-list row, allocated once; every row
// overwrites them. Fields whose column the server lacks stay absent.
struct RowValues {
  sql::NullString user, database, application, waiting, state, query, client_addr, backend_type;
  sql::NullTime xact_start, query_start, state_change, now;
  sql::NullInt64 pid, client_port;
};

// The cycle statement and where each column goes.
struct Plan {
  std::string query;                 // without the prefix for helper mode
  std::vector<sql::Dest> dests;
  std::string pid_column;            // "pid", "procpid" or "" (direct mode)
  std::string waiting_expr;          // direct mode
  std::vector<std::string> columns;  // the probe's column names (direct mode)
  bool has_pid = false;
};

// The direct-mode statement from the probe's column names (the last being
// "now"), scanning into `t`.
Plan PlanDirect(const std::vector<std::string>& columns, RowValues& t);
// The helper-mode statement for a get_processlist of `columns` columns.
Plan PlanHelper(size_t columns, RowValues& t);

// Whether the row is a parallel query's worker: it shows its leader's
// statement, transaction and start, and the leader's own row already stands
// for them.
bool IsParallelWorker(const sql::NullString& backend_type);

// Whether the row waits on a lock. Since PostgreSQL 10 idle clients, sleeps
// and background processes all carry a wait event, so only a "Lock_..." text
// (or the old boolean column) counts.
bool IsWaiting(const sql::NullString& waiting);

struct Options {
  uint64_t host_id = 0;
  std::map<std::string, core::Duration> vacuum_thresholds;  // pg-vacuum-events
  core::Duration long_running_threshold{0};                // long-running-event-threshold
  clientmeta::Cache* client_meta = nullptr;                // null: nothing cached
  bool cache_clients = false;   // on-host mode with sampling on
  bool lock_detector = true;    // enable-plist-lock-detector "true"
};

struct PgStat {
  double count = 0;
  core::Duration time{0};
};

// One owner task's state across cycles and within one; no I/O, so a test
// feeds rows and times.
class Cycle {
 public:
  explicit Cycle(Options o);

  // A blockers query exists: rows get backend keys (their process ids).
  void SetBackendKeys(bool on) { backend_keys_ = on; }
  bool BackendKeys() const { return backend_keys_; }

  void Begin();
  void Row(const RowValues& r, core::WallTime tick);
  // After a clean read: forget backends not seen, end long runners, advance
  // the autovacuum tracker (its events join the pending ones).
  void Housekeep(core::WallTime tick, core::SteadyTime steady);

  // Rows and long waiters.
  void AddHead(core::telemetry::Sample& s) const;
  // States, users, queries, open transactions, waits, vacuum maxima. Returns
  // the count of the state "active" when there is one (the concurrency
  // observation of this second).
  std::optional<double> AddTail(core::telemetry::Sample& s) const;

  // What the rows asked to send; the task sends them after the read.
  std::vector<api_client::Query> TakeDigests() { return std::exchange(digests_, {}); }
  std::vector<api_client::Event> TakeEvents() { return std::exchange(events_, {}); }

  const std::map<uint64_t, bool>& LongWaiters() const { return long_waiters_; }
  const std::unordered_map<uint64_t, uint64_t>& BackendQueryIds() const { return backend_ids_; }
  int64_t RowsRead() const { return rows_; }
  uint64_t AutovacuumID() const { return autovacuum_id_; }

 private:
  uint64_t digestID(std::string_view text, std::string* digest);
  void queue(uint64_t id, std::string digest);
  void longRunning(uint64_t key, uint64_t id, core::Duration in_state, const RowValues& r,
                   core::WallTime tick);

  Options o_;
  bool backend_keys_ = false;
  uint64_t autovacuum_id_;
  vacuum::AutovacuumTracker tracker_;
  // Kept for the whole run (pruned after clean cycles only).
  std::unordered_map<uint64_t, uint64_t> backend_ids_;  // backendQueryIds
  std::set<uint64_t> long_reported_;                     // longRunningReported
  // Per cycle.
  std::map<std::string, PgStat> states_, users_;
  std::map<uint64_t, PgStat> queries_;
  std::map<std::string, int64_t> waits_;
  std::map<uint64_t, bool> long_waiters_;
  std::set<uint64_t> seen_, long_runners_;
  std::set<std::string> autovacuum_tables_;
  int64_t rows_ = 0, xacts_ = 0;
  core::Duration max_auto_vacuum_{0}, max_manual_vacuum_{0};
  std::vector<api_client::Query> digests_;
  std::vector<api_client::Event> events_;
  // Digest buffers reused across rows.
  std::string buf_;
  core::digest::DigestResult dres_;
};

struct ActivityEnv {
  sqlgate::DB* db = nullptr;
  std::optional<core::Chan<core::telemetry::Sample>> metrics;  // waits
  std::optional<core::Chan<api_client::Event>> events;         // waits (Long Running Query)
  std::shared_ptr<queries::DigestQueue> digests;               // may be null
  std::optional<faultloop::ObsChan> conc_obs;                  // never waits
  bool direct = true;  // the role may read pg_stat_activity
  Options options;
  checkin::StatePtr state;
  // Read at each tick for the steady time the autovacuum runs are measured
  // on; the process clock when null.
  core::Clock* clock = nullptr;
};

// The poller: set-up, then one cycle per tick until `ticks` closes; a
// failing set-up returns at once.
void GetPgStatActivity(ActivityEnv env, core::Chan<core::WallTime> ticks);

// Runs `text` + " LIMIT 1" and returns its column count; "got %d<%d columns"
// when below `min_columns` (> 0).
core::Result<size_t> CheckHelperFunc(sqlgate::DB& db, std::string_view text, size_t min_columns);

}  // namespace agents::ri_rizar_oreruru::activity
