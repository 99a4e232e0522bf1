// enhanced.cc: the enhanced-monitoring reader: the newest OS report of the
// instance from CloudWatch Logs, once per monitoring interval.
#include "agents/aws/aws.h"
#include "agents/metricagent/cloudwatch/cloudwatch.h"
#include "agents/sys/explogger/explogger.h"
#include "aws/services.h"
#include "core/ts/ts.h"
#include "log/log.h"

namespace agents::metricagent::cloudwatch {
namespace {

constexpr int64_t kMaxReportAge = 180;  // seconds
// A report is stamped by the service's clock, the agent judges it by its own.
// Fetched the moment it is written, a report reads as ahead on an agent clock
// only a second or two behind; a few seconds behind, every report did, and
// the instance's OS metrics were never read. AWS refuses a signed request
// from a clock more than 5 minutes off, so a reader that gets answers is
// within that of the service: only a stamp further ahead is no clock's.
constexpr int64_t kMaxReportAhead = 300;  // seconds

const std::pair<const char*, const char*> kSections[] = {
    {"cpuUtilization", "aws.aws_rds_os.cpu"}, {"diskIO", "aws.aws_rds_os.diskio"},
    {"fileSys", "aws.aws_rds_os.filesys"},    {"loadAverageMinute", "aws.aws_rds_os.loadavg"},
    {"memory", "aws.aws_rds_os.memory"},      {"network", "aws.aws_rds_os.network"},
    {"swap", "aws.aws_rds_os.swap"},          {"tasks", "aws.aws_rds_os.tasks"}};

class logsClient : public cwLogsGetter {
 public:
  logsClient(::aws::Client c, core::Context ctx) : c_(std::move(c)), ctx_(std::move(ctx)) {}
  core::Result<core::Json> GetLogEvents(const core::Json& request) override {
    return c_.Json(ctx_, "GetLogEvents", request);
  }

 private:
  ::aws::Client c_;
  core::Context ctx_;
};

const core::Error& errFuture() {
  static const core::Error e = core::Error::Sentinel("remote timestamp in the future");
  return e;
}
const core::Error& errPast() {
  static const core::Error e = core::Error::Sentinel("remote timestamp in the past");
  return e;
}
const core::Error& errEmpty() {
  static const core::Error e = core::Error::Sentinel("empty payload");
  return e;
}

}  // namespace

std::shared_ptr<cwLogsGetter> getCwLogsIface(const ::aws::Config& cfg, const Options& opts) {
  ::aws::Client c(cfg, ::aws::services::kLogs);
  if (opts.retry) c.SetRetryPolicy(*opts.retry);
  return std::make_shared<logsClient>(std::move(c), opts.ctx);
}

std::map<std::string, double> EnhancedReportMetrics(const core::Json& report) {
  std::map<std::string, double> out;
  if (!report.is_object()) return out;
  for (const auto& [key, prefix] : kSections) {
    auto it = report.find(key);
    if (it == report.end()) continue;
    if (it->is_object()) {
      for (const auto& [field, v] : it->items()) {
        if (v.is_number() && v.get<double>() >= 0) out[agents::aws::CwToQVMetricName(prefix, "", field)] = v.get<double>();
      }
    } else if (it->is_array()) {
      for (const auto& elem : *it) {
        if (!elem.is_object()) continue;
        for (const auto& [field, v] : elem.items()) {
          if (!v.is_number() || v.get<double>() < 0) continue;
          std::string name = agents::aws::CwToQVMetricName(prefix, "", field);
          if (name.find("percent") != std::string::npos) continue;
          out[name] += v.get<double>();
        }
      }
    }
  }
  return out;
}

void getEnhancedMetrics(std::shared_ptr<cwLogsGetter> logs, std::shared_ptr<metricpool::Pool> pool, Ticks ticks,
                        const Options& opts) {
  core::Clock& clock = opts.clock != nullptr ? *opts.clock : core::RealClock();
  auto backoff = sys::explogger::NewExpLogger(10, sys::explogger::WarnLineLogger(), "CW/GetLogEvents:");
  int64_t start_ms = static_cast<int64_t>(core::ts::FromTime(clock.Now()).Seconds()) * 1000;
  core::Json request = {{"logGroupName", "RDSOSMetrics"}, {"logStreamName", GetEnhancedSettings().stream},
                        {"startTime", start_ms}, {"startFromHead", false}, {"limit", 1}};
  int64_t countdown = GetEnhancedSettings().interval - 1;
  bool had_metrics = true;
  while (auto tick = ticks.Receive()) {
    if (countdown >= 1) {
      --countdown;
      continue;
    }
    countdown = GetEnhancedSettings().interval - 1;
    auto answer = logs->GetLogEvents(request);
    if (!answer) {
      if (opts.ctx.IsDone()) return;  // cancelled by the agent's stop
      backoff->Error(*tick, answer.error());
      continue;
    }
    auto events = answer->find("events");
    if (events == answer->end() || !events->is_array() || events->empty()) {
      if (had_metrics) countdown = 0;  // one empty answer after a report is asked again at once
      had_metrics = false;
      continue;
    }
    if (events->size() != 1) continue;
    const core::Json& ev = (*events)[0];
    auto msg = ev.find("message");
    auto ts = ev.find("timestamp");
    if (msg == ev.end() || !msg->is_string() || msg->get<std::string>().empty() || ts == ev.end() ||
        !ts->is_number_integer()) {
      continue;
    }
    int64_t stamp = ts->get<int64_t>();
    int64_t secs = stamp / 1000;
    int64_t now = static_cast<int64_t>(core::ts::FromTime(clock.Now()).Seconds());
    if (secs > now + kMaxReportAhead) {
      backoff->Error(clock.Now(), errFuture());
      continue;
    }
    if (secs < now - kMaxReportAge) {
      backoff->Error(clock.Now(), errPast());
      continue;
    }
    request["startTime"] = stamp + 1;
    auto report = core::ParseJson(msg->get<std::string>());
    if (!report) {
      backoff->Error(clock.Now(), report.error());
      continue;
    }
    if (!report->is_object() || report->empty()) {
      backoff->Error(clock.Now(), errEmpty());
      continue;
    }
    backoff->Reset();
    auto m = EnhancedReportMetrics(*report);
    for (const auto& [name, value] : m) pool->Update(name, core::telemetry::kGauge, value);
    had_metrics = !m.empty();
  }
}

}  // namespace agents::metricagent::cloudwatch
