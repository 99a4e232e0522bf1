// sizes.h: object sizes as metrics: the size poller (tables, per-table vacuum
// and analyze counters, schemas, databases; on a connection of its own, and
// offering the schema names as host tags) and the index poller (on the main
// connection). Each re-reads every get-table-interval and repeats its last
// values on the ticks in between, and switches itself off for good when a
// query's smoothed run time passes time-size-abort or errors-size-abort
// cycles in a row fail.
//
// Start-up (task bodies of task.cc; Options filled from the agent's options):
//   GoRobust([=] { sizes::SizeMetricsTask(
//       [creds] { return driver::GetDB(creds, /*quiet=*/true, /*read_only=*/true); },
//       GlobalTicker(), {q.metrics, q.events, tags_ch}, opts); });
//   GoRobust([=] { sizes::IndexSizesTask(db, GlobalTicker(), {q.metrics, q.events, {}}, opts); });
//
// The pollers themselves (SizePoller, IndexPoller) read through a Source, so
// tests feed them rows and a fake clock instead of a server.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agents/action/action.h"
#include "agents/checkin/checkin.h"
#include "api-client/event_records.h"
#include "api-client/event_sink.h"
#include "api-client/host_records.h"
#include "core/chan.h"
#include "core/clock.h"
#include "core/duration.h"
#include "core/polytick/polytick.h"
#include "core/result.h"
#include "core/telemetry/telemetry.h"
#include "core/ts/ts.h"
#include "core/version/version.h"
#include "sqlgate/sqlgate.h"

namespace agents::ri_rizar_oreruru::sizes {

inline constexpr char kSizeCheckin[] = "getSizeMetrics";
inline constexpr char kIndexCheckin[] = "getIndexSizes";
inline constexpr char kSizeAbortType[] = "Size Metrics Aborted";
inline constexpr char kVacuumAbortType[] = "Vacuum Metrics Aborted";
inline constexpr char kIndexAbortType[] = "Index Metrics Aborted";

// An interval below one second still reads every 10 ticks: a zero interval
// must not mean a size scan on every tick.
inline constexpr int64_t kDefaultEveryTicks = 10;

// How long a size read waits for a lock on one relation. Sizing a table or an
// index takes its lightest lock, which an application's DDL (ALTER TABLE,
// TRUNCATE, DROP, REINDEX, LOCK TABLE) holds exclusively until it commits. A
// read that waited would keep every relation it had already sized locked
// meanwhile, so that the application's next DDL on one of them, and every
// query behind that DDL, would queue behind the agent; and the wait would
// count as a slow read, which switches the poller off for the rest of the
// run. The read gives way almost at once instead: its cycle fails and a later
// one reads again.
inline constexpr int kReadLockTimeoutMs = 100;

// The helper-function form of each query and its direct SQL fallback.
inline constexpr char kTablesHelper[] = "select * from quorvantide.get_tablesizes()";
inline constexpr char kTablesSQL[] =
    "select relname, pg_table_size(relid), pg_indexes_size(relid), pg_total_relation_size(relid) "
    "from pg_statio_user_tables";
inline constexpr char kSchemasHelper[] = "select * from quorvantide.get_schemasizes()";
inline constexpr char kSchemasSQL[] =
    "select pg_namespace.nspname, SUM(pg_table_size(relid)), SUM(pg_indexes_size(relid)), "
    "SUM(pg_total_relation_size(relid)) FROM pg_statio_user_tables JOIN pg_namespace ON "
    "pg_statio_user_tables.schemaname = pg_namespace.nspname GROUP BY pg_namespace.nspname";
inline constexpr char kDatabasesHelper[] = "select * from quorvantide.get_dbsizes()";
inline constexpr char kDatabasesSQL[] =
    "SELECT datname, pg_database_size(datname) FROM pg_database WHERE datname <> 'rdsadmin'";
inline constexpr char kIndexesHelper[] = "select * from quorvantide.get_indexsizes()";
inline constexpr char kIndexesSQL[] =
    "SELECT indexrelname, pg_relation_size(indexrelid) AS index_size from pg_stat_user_indexes";
// Kept in this exact layout (line feeds and tabs): servers' statement logs and
// the service's statement records match it byte for byte.
inline constexpr char kTableCountersSQL[] =
    "\n\t\t\tSELECT\n"
    "\t\t\t\trelname,\n"
    "\t\t\t\tvacuum_count,\n"
    "\t\t\t\tautovacuum_count,\n"
    "\t\t\t\tanalyze_count,\n"
    "\t\t\t\tautoanalyze_count\n"
    "\t\t\tFROM\n"
    "\t\t\t\tpg_stat_user_tables\n\t\t";

// The sizes of one object in bytes.
struct SizeData {
  int64_t data = 0;   // the table's own size
  int64_t index = 0;  // its indexes
  int64_t total = 0;  // everything
};
// The counters of one table.
struct StatData {
  int64_t vacuum = 0;
  int64_t autovacuum = 0;
  int64_t analyze = 0;
  int64_t autoanalyze = 0;
};
// Keyed by metric-name component; names that become the same component are
// added together.
using SizeDataMap = std::map<std::string, SizeData>;
using StatDataMap = std::map<std::string, StatData>;
using SizeMap = std::map<std::string, int64_t>;

// One result row: the object's name and up to four integer columns, absent
// for NULL.
struct Row {
  std::string name;
  std::array<std::optional<int64_t>, 4> v;
};

// Which step of a read failed: the statement itself, or reading its rows.
enum class Phase { kQuery, kFetch };
struct ReadError {
  Phase phase;
  core::Error error;
};

// Where the pollers read from. The agent's is DBSource; tests feed rows.
class Source {
 public:
  virtual ~Source() = default;
  // The query prefix, `sql` and " LIMIT 1" as a single-row query whose
  // `columns` values are read and discarded: no error when the query can be
  // used (a row or no row), else why not (missing function, no privilege,
  // another column count).
  virtual core::Status Probe(std::string_view sql, size_t columns) = 0;
  // Runs the query prefix and `sql`, calling `row` for each row (name and
  // columns - 1 integers). Returns after the result is read to its end and
  // closed, so the caller looks at the error only once the result is gone.
  virtual std::optional<ReadError> Read(std::string_view sql, size_t columns,
                                        const std::function<void(const Row&)>& row) = 0;
  // The prefixed "SELECT pg_stat_clear_snapshot()"; the outcome is ignored.
  virtual void ClearSnapshot() = 0;
  virtual core::Result<core::version::Version> ServerVersion() = 0;
};

// A Source on a database handle (statements carry the agent's query prefix).
// Each read and each probe runs in a read-only transaction of its own whose
// lock waits are bounded by kReadLockTimeoutMs, rolled back once its rows
// are read.
class DBSource final : public Source {
 public:
  explicit DBSource(sqlgate::DB db) : db_(std::move(db)) {}
  core::Status Probe(std::string_view sql, size_t columns) override;
  std::optional<ReadError> Read(std::string_view sql, size_t columns,
                                const std::function<void(const Row&)>& row) override;
  void ClearSnapshot() override;
  core::Result<core::version::Version> ServerVersion() override;

 private:
  core::Result<sqlgate::Tx> begin();
  sqlgate::DB db_;
  // The server has no lock_timeout (before 9.3): reads wait as long as the
  // statement timeout lets them.
  bool lock_bound_refused_ = false;
};

// Whether a read failed only because it gave way to a lock
// (lock_not_available, from the kReadLockTimeoutMs bound).
bool GaveWayToLock(const ReadError& e);

// checkHelperFuncAvailable on a handle.
core::Status CheckHelperFuncAvailable(sqlgate::DB& db, std::string_view sql, size_t columns);

// The option values both pollers read.
struct Options {
  uint64_t host_id = 0;
  bool table_sizes_true = false;  // enable-table-sizes is "true" (not "auto")
  bool index_sizes_true = false;  // enable-index-sizes is "true"
  core::Duration get_table_interval = std::chrono::seconds(10);
  int64_t errors_size_abort = 5;
  core::Duration time_size_abort = std::chrono::seconds(1);
  size_t top_table_limit = 50;
  size_t top_schema_limit = 50;
  int64_t max_schema_tags = 0;
  bool digest_metrics = true;
  // The size poller clears the statistics snapshot of its connection after a
  // query cycle only when the server supports it.
  bool clear_snapshot = true;
  // Tests: the timers' clock and where their abort events go. Without a sink
  // the timers use the framework's API client (action::SetDefaults).
  core::Clock* clock = nullptr;
  std::shared_ptr<api_client::EventSink> timer_events;
  checkin::Table* checkins = nullptr;  // none: the process table
};

// Ticks between reads for a get-table-interval (whole seconds; below one
// second: kDefaultEveryTicks).
int64_t EveryTicks(core::Duration interval);

// The queues a poller writes to. events and tags may be absent.
struct Queues {
  core::Chan<core::telemetry::Sample> metrics;
  std::optional<core::Chan<api_client::Event>> events;
  std::optional<core::Chan<api_client::TagsPayload>> tags;  // size poller only
};

// Samples of the metrics table: "host.<kind>.<name><suffix>", cut to the
// `limit` largest objects plus "other".
core::telemetry::Sample MakeSizeDataSample(std::string_view kind, const SizeDataMap& m,
                                           uint64_t host, core::ts::Ts t, size_t limit);
core::telemetry::Sample MakeStatDataSample(const StatDataMap& m, uint64_t host, core::ts::Ts t,
                                           size_t limit);
core::telemetry::Sample MakeSample(std::string_view kind, const SizeMap& m, uint64_t host,
                                   core::ts::Ts t, size_t limit);

// The size poller's state; its queries go through the Source.
class SizePoller {
 public:
  SizePoller(Source& src, Queues q, checkin::StatePtr state, Options o);
  // Once at start: helper probes (INFO line per fallback) and the server
  // version (counters from 9.1.0 on; a version that could not be read is
  // asked again at each query cycle until it is).
  void Prepare();
  // One tick; false once the poller has ended for good.
  bool Tick(core::WallTime now);

  bool CountersRead() const { return counters_; }
  int64_t Errors() const { return errors_; }
  const std::string& TablesQuery() const { return tables_sql_; }
  const std::string& SchemasQuery() const { return schemas_sql_; }
  const std::string& DatabasesQuery() const { return dbs_sql_; }

 private:
  enum class Step { kDone, kFailed, kGaveWay, kExceeded };
  Step readTables();
  Step readCounters();
  Step readSchemas();
  Step readDatabases();
  void offerSchemaTags();
  bool sendSamples(core::ts::Ts t);
  void exceeded();
  void readVersionAgain();

  Source& src_;
  Queues q_;
  checkin::StatePtr state_;
  Options o_;
  int64_t every_ = kDefaultEveryTicks;
  std::string tables_sql_ = kTablesSQL;
  std::string schemas_sql_ = kSchemasSQL;
  std::string dbs_sql_ = kDatabasesSQL;
  bool counters_ = false;
  bool version_again_ = false;  // the version read failed: asked again each cycle
  int64_t tick_ = 0;
  int64_t errors_ = 0;
  bool queried_last_tick_ = false;
  bool first_table_read_ = true;
  std::shared_ptr<action::Context> tables_timer_, counters_timer_, schemas_timer_, dbs_timer_;
  SizeDataMap tables_;
  StatDataMap counters_map_;
  SizeDataMap schemas_;
  // The schemas' own names (trimmed), for the host tags: the metric
  // components above lower letters and fold digits, so that gw1 and gw2
  // would become the one tag gw_.
  std::set<std::string> schema_names_;
  SizeMap dbs_;
};

// The index poller's state (main connection; never clears the snapshot).
class IndexPoller {
 public:
  IndexPoller(Source& src, Queues q, checkin::StatePtr state, Options o);
  void Prepare();
  bool Tick(core::WallTime now);
  int64_t Errors() const { return errors_; }
  const std::string& IndexesQuery() const { return sql_; }

 private:
  Source& src_;
  Queues q_;
  checkin::StatePtr state_;
  Options o_;
  int64_t every_ = kDefaultEveryTicks;
  std::string sql_ = kIndexesSQL;
  int64_t tick_ = 0;
  int64_t errors_ = 0;
  std::shared_ptr<action::Context> timer_;
  SizeMap last_;
};

// getSizeMetrics / getIndexMetrics: Prepare, then one Tick per tick until the
// ticks close or the poller ends.
void GetSizeMetrics(Source& src, Queues q, core::Chan<core::WallTime> ticks,
                    const checkin::StatePtr& state, const Options& o);
void GetIndexMetrics(Source& src, Queues q, core::Chan<core::WallTime> ticks,
                     const checkin::StatePtr& state, const Options& o);

// Opens the size poller's own connection (the agent: driver::GetDB on the
// final credentials, quiet, read-only).
using ConnectFunc = std::function<core::Result<sqlgate::DB>()>;

// Task body "getSizeMetrics" (check-in started with no timeout, exited at the
// end; subscribed once its connection is open). Closes q.tags on every way
// out but a panic (the runner starts it again with the same queues) and its
// connection when done.
void SizeMetricsTask(const ConnectFunc& connect, core::polytick::Ticker ticker, Queues q,
                     const Options& o);
// Task body "getIndexSizes" on the agent's main handle.
void IndexSizesTask(sqlgate::DB db, core::polytick::Ticker ticker, Queues q, const Options& o);

}  // namespace agents::ri_rizar_oreruru::sizes
