// cloudwatch.h: CloudWatch metrics of the RDS instance or Aurora cluster the
// agent watches, added to its per-second metrics, and the instance's
// enhanced-monitoring OS reports (CloudWatch Logs "RDSOSMetrics").
//
//   cloudwatch::MonitorCloudWatch(enable_cloudwatch, creds, ticker, metrics, settings,
//                                 features::Register("CloudWatch Metrics", ...), {.host_id = host});
//
// The set-up identifies the host, checks that metrics can be listed (the
// feature and check-in "GetCloudWatchMetrics" tell the outcome) and starts
// the collection: every metric's statistics once a minute (five requests at
// most in flight), kept in a pool that is sampled every tick.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agents/aws/host/host.h"
#include "agents/common/sendstuff/sendstuff.h"
#include "agents/features/features.h"
#include "agents/metricpool/pool.h"
#include "aws/client.h"
#include "aws/config.h"
#include "core/chan.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/polytick/polytick.h"
#include "core/task.h"
#include "core/telemetry/telemetry.h"
#include "core/waitgroup.h"

namespace agents::metricagent::cloudwatch {

using HostInfo = agents::aws::host::AWSHostInfo;
using Credentials = agents::aws::host::Credentials;
using MetricsChan = core::Chan<core::telemetry::Sample>;
using Ticks = core::Chan<core::WallTime>;

inline constexpr int kWorkers = 5;
inline constexpr int64_t kRetryTicks = 60;
// The attributes' retries tell a lasting failure with pauses of up to
// 2^10 s (about 17 minutes), as the enhanced-monitoring reader does.
inline constexpr int kAttributesBackoffMax = 10;
inline constexpr auto kPoolTimeout = std::chrono::minutes(6);
inline constexpr auto kStatsWindow = std::chrono::minutes(10);
inline constexpr auto kErrorRepeat = std::chrono::hours(1);
// Listing pages followed before giving up: a broken paging token must not
// keep the set-up listing forever.
inline constexpr int kMaxListPages = 1000;

// What the collector needs from its surroundings; tests give their own.
struct Options {
  ::aws::Env env = ::aws::Env::Process();
  core::Clock* clock = nullptr;  // null: the real clock
  uint64_t host_id = 0;
  std::optional<::aws::RetryPolicy> retry;  // none: the AWS client's default
  // Starts the collection's tasks (the scheduler, the enhanced-monitoring
  // reader, the statistics workers); throws std::system_error when no thread
  // can be had (the thread or memory limit). None: core::StartTask.
  std::function<core::Task(std::string, std::function<void()>)> start_task;
  // Every AWS request runs under it. MonitorCloudWatch sets its ticker's
  // stop context: a request to an endpoint that accepts and never answers
  // otherwise holds the set-up's or the collection's subscription, and the
  // agent's stop waits on AWS until its deadline.
  core::Context ctx = core::Context::Background();
  // Set: the instance attributes could not be read at set-up (a passing
  // failure); the collection reads them, and sends them here, once it can.
  std::optional<common::sendstuff::VarsChan> attributes_to;
};

// One CloudWatch metric: namespace, name and dimensions (name, value).
struct Metric {
  std::string Namespace;
  std::string MetricName;
  std::vector<std::pair<std::string, std::string>> Dimensions;
  bool operator==(const Metric&) const = default;
};

// --- errors ---------------------------------------------------------------

// A failed listing: the page whose request failed (1-based) and why.
struct ListMetricsError : core::ErrorPayload {
  int pageNum = 0;
  core::Error err{""};
};
// "unable to read cloudwatch metrics[, page N]: <error>".
core::Error errCWListMetrics(int page, const core::Error& err);
// The code the error logger compares: the AWS error code, the listing
// error's inner code, else the text before the first ":".
std::string getCwPseudoErrCode(const core::Error& err);
std::optional<core::Error> getCodedError(const std::optional<core::Error>& err);

// --- attributes ------------------------------------------------------------

// The enhanced-monitoring settings of the instance (set by the attributes
// reader, read by the enhanced reader).
struct EnhancedSettings {
  std::string stream;  // empty: enhanced monitoring off (or not known)
  int64_t interval = 0;
};
EnhancedSettings GetEnhancedSettings();
void SetEnhancedSettings(EnhancedSettings s);

// Where a failed read of the attributes goes: its whole WARN line, and the
// code the failure has (an AWS error code, else the text before its first
// ":"). None given: the line is logged as it is.
using AttributesFailure = std::function<void(const std::string& line, const std::string& code)>;

// False when DescribeDBInstances (DescribeDBClusters) could not be had for
// now (no answer, a 5xx or throttling answer): ask again later. Any answer,
// usable or not, and a refusal are true.
bool getRdsInstanceAttributes(const ::aws::Config& cfg, const std::string& id,
                              common::sendstuff::VarsChan& settings, const Options& opts,
                              const AttributesFailure& failed = nullptr);
bool getRdsClusterAttributes(const ::aws::Config& cfg, const std::string& id,
                             common::sendstuff::VarsChan& settings, const Options& opts,
                             const AttributesFailure& failed = nullptr);

// --- metric list -----------------------------------------------------------

// The metrics of the host, from the process-wide cache or listed (every page)
// and cached. An empty list is not cached: a new instance has none yet.
core::Result<std::vector<Metric>> fetchCloudWatchMetricsList(::aws::Client& cw,
                                                             const HostInfo& host,
                                                             const core::Context& ctx = core::Context::Background());

// --- the collector ---------------------------------------------------------

// An AWS configuration for the host's region (the default resolution when
// it has none).
core::Result<::aws::Config> clientConfig(const HostInfo& host, const Options& opts);

// (code, text): 0 reachable, 1 transient failure, 2 reachable but no metrics.
// `attributes_read`, when given, tells whether the instance attributes were
// read (false as well when the listing did not get that far).
std::pair<int, std::string> CloudWatchReachable(const HostInfo& host,
                                                common::sendstuff::VarsChan& settings,
                                                const Options& opts = {}, bool* attributes_read = nullptr);

void MonitorCloudWatch(const std::string& enable, const Credentials& creds,
                       core::polytick::Ticker ticker, MetricsChan metrics,
                       common::sendstuff::VarsChan settings,
                       std::shared_ptr<features::Feature> feature, const Options& opts = {});

// The collection task body: returns when the subscription's ticks end. A
// scheduler that cannot be started is told and tried again at the next
// retry; without an enhanced-monitoring reader the collection goes on.
void GetCloudWatchMetrics(MetricsChan metrics, const HostInfo& host,
                          core::polytick::Subscriber sub, std::shared_ptr<features::Feature> feature,
                          const Options& opts = {});

// The scheduler: every metric at the first tick, then once a minute at the
// host's second; five workers, started with the first round. Ends when
// `ticks` closes and the workers end. A worker that cannot be started is told
// and started again at the next round; a round without any worker is skipped.
void collectCloudWatchMetrics(std::shared_ptr<::aws::Client> cw, std::shared_ptr<metricpool::Pool> pool,
                              std::vector<Metric> metrics, core::WaitGroup& wg, Ticks ticks,
                              const Options& opts);

// --- enhanced monitoring ---------------------------------------------------

// CloudWatch Logs GetLogEvents, as the reader sees it.
class cwLogsGetter {
 public:
  virtual ~cwLogsGetter() = default;
  virtual core::Result<core::Json> GetLogEvents(const core::Json& request) = 0;
};
std::shared_ptr<cwLogsGetter> getCwLogsIface(const ::aws::Config& cfg, const Options& opts);

// The gauges of one OS report (the section table's members, arrays summed,
// negative values and percentages of arrays dropped).
std::map<std::string, double> EnhancedReportMetrics(const core::Json& report);

// The reader: one GetLogEvents every interval ticks. Ends when `ticks` closes.
void getEnhancedMetrics(std::shared_ptr<cwLogsGetter> logs, std::shared_ptr<metricpool::Pool> pool,
                        Ticks ticks, const Options& opts);

// Forgets the metric-list cache, the enhanced settings and the error
// logger's memory (the logger then uses `clock`). For tests.
void ResetForTest(core::Clock* clock = nullptr);

}  // namespace agents::metricagent::cloudwatch
