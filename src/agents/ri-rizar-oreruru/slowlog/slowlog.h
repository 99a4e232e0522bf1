// slowlog.h: off-host slow-log ingestion. A reader (the newest local log file
// of the server, or the RDS log download) fills the parser's lines queue; the
// feeder hands the parser's events to the per-second query metrics (waiting)
// and to sample selection (not waiting), and drives the metrics with one tick
// per second of LOG time, not of the wall clock.
//
// Start-up, last step, when slow-log-source is not "disabled":
//   slowlog::Launch(slowlog::LaunchInputs{.source = options::Get().slow_log_source.String(),
//       .creds = finalCreds, .db = db, .metrics = q.metrics, .samples = q.samples,
//       .tags = queryTags, .digests = shared::Flags().digest_queue,
//       .api = APIClient(), .ticker = GlobalTicker(),
//       .query_metrics_feature = featureswitch::QueryMetrics()});
// Fatal texts end the process (status 1) as the start-up's other fatal steps do.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/checkin/checkin.h"
#include "agents/common/errlogger.h"
#include "agents/dbagent/query_tags.h"
#include "agents/dbagent/sample_stats.h"
#include "agents/features/features.h"
#include "agents/proto/query/query_event.h"
#include "agents/ri-rizar-oreruru/slowlog/parser/parser.h"
#include "api-client/client.h"
#include "api-client/event_sink.h"
#include "core/chan.h"
#include "core/clock.h"
#include "core/polytick/polytick.h"
#include "core/result.h"
#include "core/task.h"
#include "core/telemetry/telemetry.h"
#include "sqlgate/sqlgate.h"

namespace agents::queries {
class DigestQueue;
}

namespace agents::ri_rizar_oreruru::slowlog {

using Lines = parser::Lines;
using Resets = core::Chan<bool>;
using EventPtr = agents::proto::query::QueryEventPtr;
using Settings = std::map<std::string, std::string>;
// The agent's samples queue (its element type).
using SamplesChan = core::Chan<std::unique_ptr<api_client::QuerySample>>;

inline constexpr char kCheckinName[] = "sampleMetricsSL";
inline constexpr core::Duration kCheckinTimeout = std::chrono::seconds(180);
inline constexpr size_t kStatsCapacity = 1024;
// The RDS reader's lines per download.
inline constexpr int kRdsLinesPerDownload = 10'000;
// Log time further behind the wall clock than this is "delayed".
inline constexpr core::Duration kMaxLag = std::chrono::seconds(60);
// Every this many distinct wall-clock seconds of delay ask the RDS reader to
// jump to the end of the newest file.
inline constexpr int64_t kResetEvery = 10;
// Log time further ahead of the wall clock than this is not followed. The log
// is this host's server's or the cloud's, both on synchronised clocks, while a
// statement's text can carry line breaks and so forge a line: one forged line
// from a far year would otherwise hold the log's clock there, and every real
// event after it would read as going backwards (no ticks, nothing swept).
inline constexpr core::Duration kMaxAhead = std::chrono::hours(24);
// Seconds a completion time may read before the last one seen without being
// "ts decreased": the statement line's stamp has whole seconds only.
inline constexpr int64_t kStampSlack = 1;

// ---- the local log file ----

// The path of the newest plain file in the server's log folder: data folder,
// "/", log folder, "/", name; an absolute log_directory is used as it is.
// `settings` are the server's (SHOW ALL). The folder is a bound parameter.
core::Result<std::string> GetSlowLogSourceFile(sqlgate::DB& db, const Settings& settings);

// What the server's settings leave the parser unable to read, one warning
// text per setting (none when all fit): a log prefix other than the RDS one,
// stamps of another zone, no stderr log, no log collector. Lines the parser
// cannot read are skipped quietly (each one at debug level only), so without
// these a server set otherwise would show no statements and no reason.
// Only settings that hold for every session are judged: log_statement and
// log_duration may be set for the application's roles alone.
std::vector<std::string> UnreadLogSettings(const Settings& settings);

// The newest-file statement (its $1 is the log folder): the file written
// last, the greatest name among files written in the same second. Names alone
// sort by date only for dated names: with the weekday names many packages
// configure ("postgresql-%a.log", reused every week) the greatest name is
// Wednesday's, read as newest on every other day of the week. The csvlog and
// jsonlog files (".csv", ".json") are written alongside the stderr one and
// hold nothing the parser reads: a write of theirs in the next second must not
// make them the newest.
inline constexpr char kNewestFileSQL[] =
    "SELECT f.filename FROM pg_ls_dir($1) AS f(filename), LATERAL pg_stat_file($1 || '/' || f.filename) AS s "
    "WHERE NOT s.isdir AND f.filename !~ '[.](csv|json)$' ORDER BY s.modification DESC, f.filename DESC LIMIT 1";

// Reads `fd` to its end into `lines` (waits while full; does not close it).
// A line longer than parser::kMaxLogLine is skipped with one warning giving
// its length, and reading goes on. Returns the read error, if any.
core::Status ReadLocalLog(int fd, Lines& lines);

// The local reader task: ReadLocalLog (a read error is fatal), then closes the
// file and the lines queue, waits for `drained` (the feeder's end) so that
// nothing read is lost, logs "Slow-log consumed, exiting" and calls
// `interrupt` (the agent: core::signals::SelfInterrupt).
void LocalReaderTask(int fd, Lines lines, core::Chan<bool> drained,
                     const std::function<void()>& interrupt);

// ---- the feeder ----

// The feeder's clock and lag rules, with no queue of its own: tests and the
// feeder call Step for each event and act on what it returns.
class LogClock {
 public:
  struct Step {
    std::optional<core::WallTime> tick;  // send before the event
    enum class Checkin { kNone, kOk, kError } checkin = Checkin::kNone;
    bool reset = false;                  // offer a reset to the RDS reader
    std::optional<core::Duration> lag;   // with reset: the lag for the warning
    std::optional<std::string> error;    // "ts decreased from %v to %v", or ahead
  };
  // with_resets: the RDS reader is behind the lines queue.
  LogClock(bool with_resets, const core::Clock& clock) : resets_(with_resets), clock_(clock) {}
  Step Next(core::WallTime completion);
  int64_t LastSecond() const { return last_; }
  int64_t LagCount() const { return lag_count_; }

 private:
  bool resets_;
  const core::Clock& clock_;
  int64_t last_ = 0;
  int64_t remembered_second_ = 0;
  int64_t lag_count_ = 0;
};

struct FeederInputs {
  parser::Events events;                               // from Parse
  core::Chan<core::telemetry::Sample> metrics;
  std::optional<SamplesChan> samples;                  // none: nothing sampled
  std::optional<Resets> resets;                        // with aws only
  std::optional<dbagent::QueryTagsChan> tags;
  std::shared_ptr<queries::DigestQueue> digests;
  std::shared_ptr<api_client::EventSink> events_sink;  // SampleMetrics' own events
  checkin::StatePtr checkin;
  checkin::Table* checkins = nullptr;                  // "SampleMetrics"; none: the process table
  core::Clock* clock = &core::RealClock();             // lag and the 60 s housekeeping
  // Tests: the queue SampleStats reads (made with kStatsCapacity when empty).
  std::optional<core::Chan<EventPtr>> stats_events;
  // Tests: replaces SampleStats (runs until its queue closes).
  std::function<void(core::Chan<EventPtr>)> stats_body;
  // Tests: starts the two analytics tasks (core::StartTask when empty).
  std::function<core::Task(std::string, std::function<void()>)> start_task;
};

// sampleMetricsSL: returns once the parser's events queue is closed, the last
// log second has had its tick and both analytics tasks have finished.
void SampleMetricsSL(FeederInputs in);

// startMonitoringSlowLog: Parse(lines), then the feeder on a task of its own
// with the check-in "sampleMetricsSL" (180 s, mirrored into `feature` when
// given); `done` is closed when the feeder has finished.
void StartMonitoringSlowLog(Lines lines, FeederInputs in, std::optional<core::polytick::Ticker> ticker,
                            std::shared_ptr<features::Feature> feature, core::Chan<bool> done);

// ---- the launch ----

// Sources of the RDS reader, so that tests run without AWS.
struct RdsHost {
  std::string instance;
  std::string region;
};
using IdentifyFunc = std::function<core::Result<RdsHost>(const std::map<std::string, std::string>&)>;
// Runs the download loop until it ends (never, normally).
using RdsReaderFunc = std::function<void(Lines, Resets, const RdsHost&)>;
// Waits for the SHOW ALL settings (showall::Default().GetVars with a deadline).
using SettingsFunc = std::function<core::Result<Settings>()>;

struct LaunchInputs {
  std::string source;  // "disabled", "local" or "aws"
  std::map<std::string, std::string> creds;
  sqlgate::DB db;
  core::Chan<core::telemetry::Sample> metrics;
  SamplesChan samples;
  std::optional<dbagent::QueryTagsChan> tags;
  std::shared_ptr<queries::DigestQueue> digests;
  std::shared_ptr<api_client::Client> api;
  std::optional<core::polytick::Ticker> ticker;  // the global ticker (names the check-in)
  std::shared_ptr<features::Feature> query_metrics_feature;
  // Seams; empty: the agent's own (host identity, the RDS download loop,
  // the settings store, SelfInterrupt).
  IdentifyFunc identify;
  RdsReaderFunc rds_reader;
  SettingsFunc settings;
  std::function<void()> interrupt;
  // The waits between identifications that failed for the moment; null:
  // the real clock.
  core::Clock* clock = nullptr;
};

// The launch. Returns the reason the process must end (the fatal text) when a
// step fails; the agent logs it with logging::Fatal. Ok otherwise: the reader
// and the feeder run on their own tasks.
core::Status Launch(LaunchInputs in);

}  // namespace agents::ri_rizar_oreruru::slowlog
