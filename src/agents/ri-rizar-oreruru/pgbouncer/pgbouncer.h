// pgbouncer.h: the PgBouncer pollers. Once a second the pool poller turns
// SHOW POOLS into client and server connection counts (and every 61 ticks
// reads SHOW CONFIG for max_client_conn), and the stats poller turns SHOW
// STATS into request, traffic and query-time totals. Behind a lone PgBouncer
// they also feed the fault loop: concurrency (active server connections) and
// throughput (the request total).
//
// Columns are found by name: PgBouncer releases add columns (1.18's SHOW
// POOLS has 16, its SHOW CONFIG 4), and only a missing needed column switches
// a poller off.
//
// Start-up wiring (tasks "getPgBouncerPoolStats" / "getPgBouncerCommonStats"
// under the runner, each with its check-in and subscription of the global
// ticker; `obs` only when there is no connection to the server):
//   static pgbouncer::Settings settings;   // one per process: the SHOW CONFIG map
//   GoRobust: pgbouncer::PoolStatsTask({.metrics = q.metrics, .console = bouncer_db,
//       .host_id = qa.host_id, .obs = conc_obs}, GlobalTicker(), settings);
//   GoRobust: pgbouncer::CommonStatsTask({..., .obs = tput_obs},
//       [] { return stat_stmts_requested && !statements loop running; }, GlobalTicker());
// While query_stand_ins() holds, the stats sample also carries the request
// and query-time totals as "host.totals.queries.tput" and ".time_us": asked
// for statement metrics that do not run (no server connection, the start-up
// check failed, or the loop ended later), the PgBouncer's figures take their
// place. They must not join a running statements loop, which sends those
// names as per-second counts. Asked on every tick.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/checkin/checkin.h"
#include "agents/ri-rizar-oreruru/faultloop/faultloop.h"
#include "core/chan.h"
#include "core/clock.h"
#include "core/polytick/polytick.h"
#include "core/result.h"
#include "core/telemetry/telemetry.h"
#include "sqlgate/sqlgate.h"

namespace agents::ri_rizar_oreruru::pgbouncer {

// SHOW CONFIG is read on ticks 0, 61, 122, ...
inline constexpr int64_t kConfigEveryTicks = 61;

inline constexpr char kPoolsPrefix[] = "pgsql.pgbouncer.totals.pools.";
inline constexpr char kStatsPrefix[] = "pgsql.pgbouncer.totals.stats.";

// The layouts PgBouncer releases before 1.18 answer with, in order. A result
// may have other columns too; only the ones the pollers read must be there.
const std::vector<std::string>& PoolsLayout12();
const std::vector<std::string>& StatsLayout9();
const std::vector<std::string>& StatsLayout15();

// A start check whose console command could not be run (the PgBouncer was
// down, restarting or refused the login): unlike a layout that lacks a
// needed column, it does not switch the poller off.
const core::Error& ErrConsoleUnasked();

struct Env {
  core::Chan<core::telemetry::Sample> metrics;
  sqlgate::DB console;
  uint64_t host_id = 0;
  std::optional<faultloop::ObsChan> obs;  // none with a connection to the server
};

// The PgBouncer's settings (SHOW CONFIG) and the client limit learnt from
// them. Used by the pool poller only.
class Settings {
 public:
  // Reads SHOW CONFIG; on success the map is replaced (NULL values left out)
  // and a max_client_conn that is a non-zero unsigned decimal becomes the
  // limit. A failure leaves both as they were.
  core::Status Load(sqlgate::DB& console);
  const std::map<std::string, std::string>& Map() const { return map_; }
  uint64_t ClientLimit() const { return client_limit_; }  // 0: unknown

 private:
  std::map<std::string, std::string> map_;
  uint64_t client_limit_ = 0;
};

// One SHOW POOLS tick's figures.
struct PoolTotals {
  int64_t rows = 0;
  double cl_active = 0, cl_waiting = 0, sv_active = 0, sv_idle = 0, sv_used = 0, sv_tested = 0,
         sv_login = 0;
  double maxwait_us = 0;  // the largest maxwait * 1e6 + maxwait_us
};
// The pool metrics of one tick (client limit 0: unknown).
core::telemetry::Sample PoolSample(const PoolTotals& t, uint64_t client_limit, uint64_t host,
                                   core::ts::Ts ts);

struct StatsTotals {
  int64_t rows = 0;
  double requests = 0, received = 0, sent = 0, query_time = 0;
};
core::telemetry::Sample StatsSample(const StatsTotals& t, bool query_stand_ins, uint64_t host,
                                    core::ts::Ts ts);

// The pollers' column plans, made at start from the result's column names
// and made again for an answer whose columns differ. An error at start (the
// text is the one to log) switches the poller off; one in a later answer
// costs that tick.
class PoolsReader {
 public:
  static core::Result<PoolsReader> Prepare(sqlgate::DB& console);
  // One SHOW POOLS; row errors are added to the totals' error list.
  core::Result<PoolTotals> Read(sqlgate::DB& console, std::vector<core::Error>* row_errors) const;

 private:
  std::vector<std::string> names_;  // the start's columns
  std::vector<int> index_;  // needed column -> position in the result, -1 absent; width last
};

class StatsReader {
 public:
  static core::Result<StatsReader> Prepare(sqlgate::DB& console);
  core::Result<StatsTotals> Read(sqlgate::DB& console, std::vector<core::Error>* row_errors) const;

 private:
  std::vector<std::string> names_;
  std::vector<int> index_;
};

// The pollers' task bodies; they return when ticks close or when the
// console's layout is unusable (check-in "Error"). A start check that could
// not ask the console is made again on each tick until it can.
void GetPgBouncerPoolStats(Env env, core::Chan<core::WallTime> ticks,
                           const checkin::StatePtr& state, Settings& settings);
using QueryStandIns = std::function<bool()>;
void GetPgBouncerCommonStats(Env env, const QueryStandIns& query_stand_ins, core::Chan<core::WallTime> ticks,
                             const checkin::StatePtr& state);

// The task bodies: check-in and subscription under the poller's name, the
// poller, then the observation queue (when one was given) is closed, since
// the poller was its only producer.
void PoolStatsTask(Env env, core::polytick::Ticker ticker, Settings& settings,
                   checkin::Table& checkins = checkin::Default());
void CommonStatsTask(Env env, const QueryStandIns& query_stand_ins, core::polytick::Ticker ticker,
                     checkin::Table& checkins = checkin::Default());

}  // namespace agents::ri_rizar_oreruru::pgbouncer
