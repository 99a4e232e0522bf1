// monitor.cc: the set-up (identification, reachability, attributes) and the
// collection task with its per-second samples.
#include <mutex>
#include <system_error>

#include "agents/aws/aws.h"
#include "agents/checkin/checkin.h"
#include "agents/common/errlogger.h"
#include "agents/metricagent/cloudwatch/cloudwatch.h"
#include "agents/sys/explogger/explogger.h"
#include "aws/services.h"
#include "core/finally.h"
#include "core/task.h"
#include "core/ts/ts.h"
#include "log/log.h"

namespace agents::metricagent::cloudwatch {

void resetListCache();  // listing.cc

namespace {

constexpr std::string_view kCheckin = "GetCloudWatchMetrics";

// The CloudWatch error logger, shared by the set-up and the collection task.
std::mutex g_err_mu;
std::unique_ptr<common::CurrentError>& errSlot() {
  static auto* slot = new std::unique_ptr<common::CurrentError>(
      std::make_unique<common::CurrentError>(common::ErrLogger("", kErrorRepeat, /*sticky=*/false)));
  return *slot;
}
void errUpdate(const std::optional<core::Error>& err) {
  std::lock_guard<std::mutex> lock(g_err_mu);
  errSlot()->Update(getCodedError(err));
}
void errSet(const core::Error& err) {
  std::lock_guard<std::mutex> lock(g_err_mu);
  errSlot()->Set(getCodedError(err));
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

std::shared_ptr<::aws::Client> cwClient(const ::aws::Config& cfg, const Options& opts) {
  auto c = std::make_shared<::aws::Client>(cfg, ::aws::services::kCloudWatch);
  if (opts.retry) c->SetRetryPolicy(*opts.retry);
  return c;
}

}  // namespace

void ResetForTest(core::Clock* clock) {
  resetListCache();
  SetEnhancedSettings({});
  std::lock_guard<std::mutex> lock(g_err_mu);
  errSlot() = std::make_unique<common::CurrentError>(
      common::ErrLogger("", kErrorRepeat, /*sticky=*/false, clock != nullptr ? *clock : core::RealClock()));
}

core::Result<::aws::Config> clientConfig(const HostInfo& host, const Options& opts) {
  ::aws::LoadOptions lo;
  lo.env = opts.env;
  lo.region = host.Region;
  return ::aws::LoadDefaultConfig(lo);
}

std::pair<int, std::string> CloudWatchReachable(const HostInfo& host,
                                                common::sendstuff::VarsChan& settings, const Options& opts,
                                                bool* attributes_read) {
  if (attributes_read != nullptr) *attributes_read = false;
  std::string diag = agents::aws::ExamineEnvVars(opts.env);
  auto cfg = clientConfig(host, opts);
  if (!cfg) {
    errSet(cfg.error());
    return {1, "transient error trying to open session: " + trim(cfg.error().text()) + "\nEnv diagnostics: " + diag};
  }
  auto cw = cwClient(*cfg, opts);
  auto list = fetchCloudWatchMetricsList(*cw, host, opts.ctx);
  if (!list) {
    // Cancelled by the agent's stop: no error of CloudWatch's (the caller
    // ends quietly).
    if (opts.ctx.IsDone()) return {1, "stopped"};
    errSet(list.error());
    return {1, "transient error trying to list metrics: " + trim(list.error().text()) + "\nEnv diagnostics: " + diag};
  }
  if (list->empty()) return {2, "metrics list empty\nEnv diagnostics: " + diag};
  bool read = host.Cluster ? getRdsClusterAttributes(*cfg, host.Instance, settings, opts)
                           : getRdsInstanceAttributes(*cfg, host.Instance, settings, opts);
  if (attributes_read != nullptr) *attributes_read = read;
  return {0, "Env diagnostics: " + diag};
}

void MonitorCloudWatch(const std::string& enable, const Credentials& creds, core::polytick::Ticker ticker,
                       MetricsChan metrics, common::sendstuff::VarsChan settings,
                       std::shared_ptr<features::Feature> feature, const Options& given) {
  auto dry = ticker.DrySubscribe("CloudWatchInitialization");
  // The agent's stop cancels what is in flight: both the set-up and the
  // collection hold a subscription while they wait on AWS, and the stop
  // waits for every subscription to end.
  Options opts = given;
  opts.ctx = ticker.StopContext();
  core::StartTask("MonitorCloudWatch", [=]() mutable {
    core::Finally unsubscribe{[&] { dry.Unsubscribe(); }};
    // A host whose name could not be resolved for the moment is asked about
    // again: told as "not RDS", it had no CloudWatch metric for the agent's
    // life over a moment without DNS.
    auto waited = agents::aws::host::WaitForRDSHostInfo(
        creds, opts.ctx, opts.clock != nullptr ? *opts.clock : core::RealClock(), [](const core::Error& e) {
          logging::Warnln("CloudWatch: RDS host not identified yet, will keep trying:", e.text());
        });
    if (!waited) return;  // the agent stopped
    auto info = std::move(*waited);
    if (!info) {
      if (enable == "true") {
        std::string msg = core::Sprintf("CloudWatch enabled but failed to initialize: %v", info.error());
        checkin::Update(kCheckin, checkin::kError, msg);
        logging::Warnln(msg);
        if (feature) feature->SetStateExtra(features::kUnsupported, features::kSeverityWarn, msg);
      } else if (feature) {
        feature->SetState(features::kUnsupported);
      }
      return;
    }
    if (info->Region.empty()) {
      logging::Printf("RDS instance %s", info->Instance);
    } else {
      logging::Printf("RDS instance %s at region %s", info->Instance, info->Region);
    }
    bool attributes_read = false;
    auto [code, text] = CloudWatchReachable(*info, settings, opts, &attributes_read);
    // The agent stopped while the set-up waited on AWS: what failed was
    // cancelled, not refused, and nothing is to start.
    if (opts.ctx.IsDone()) return;
    if (code == 1) {
      logging::Warnln("CloudWatch non-fatal error, will keep retrying:", text);
      if (feature) feature->SetStateExtra(features::kTemporaryFailure, features::kSeverityWarn, text);
    } else if (code == 0) {
      logging::Println("CloudWatch connected;", text);
    } else {
      bool strict = enable == "true";
      std::string msg = (strict ? "CloudWatch enabled but unreachable: " : "CloudWatch unreachable: ") + text;
      checkin::Update(kCheckin, strict ? checkin::kError : checkin::kWarn, msg);
      if (strict) {
        logging::Warnln(msg);
      } else {
        logging::Println(msg);
      }
      if (feature) {
        feature->SetStateExtra(features::kFailed, strict ? features::kSeverityError : features::kSeverityWarn, msg);
      }
      return;
    }
    // Attributes that could not be read now (a listing that failed for the
    // moment never got to them, or DescribeDBInstances answered a 5xx) are
    // read by the collection: read only here, a passing failure left the
    // instance type unsent and enhanced monitoring off for the agent's life.
    Options copts = opts;
    if (!attributes_read) copts.attributes_to = settings;
    auto sub = ticker.Subscribe(std::string(kCheckin));
    core::StartTask(std::string(kCheckin), [=]() mutable {
      auto st = checkin::Start(std::string(kCheckin));
      checkin::ExitGuard guard(st);
      GetCloudWatchMetrics(metrics, *info, sub, feature, copts);
      sub.Unsubscribe();
    });
  });
}

void GetCloudWatchMetrics(MetricsChan metrics, const HostInfo& host, core::polytick::Subscriber sub,
                          std::shared_ptr<features::Feature> feature, const Options& opts) {
  logging::Println("starting cloudwatch routines");
  auto ticks = sub.C();
  const auto start = opts.start_task ? opts.start_task : core::StartTask;
  core::Clock& clock = opts.clock != nullptr ? *opts.clock : core::RealClock();
  auto pool = metricpool::New({.HostID = opts.host_id, .MetricTimeout = kPoolTimeout,
                               .Now = [&clock] { return clock.Now(); }});
  core::WaitGroup wg;
  Ticks sched(1);
  // A task that cannot start (no thread to be had: the thread or memory
  // limit), perhaps long after start-up when CloudWatch was unreachable until
  // then: escaping, this ended the process. It is told instead; the
  // scheduler is tried again at the next retry, and without the enhanced
  // reader the statistics go on.
  auto cannotStart = [](const std::system_error& e) {
    logging::Warnln("error starting cloudwatch routines:",
                    core::StartTaskError(e).text());
  };
  std::optional<::aws::Config> cfg;
  for (;;) {
    auto c = clientConfig(host, opts);
    errUpdate(c ? std::nullopt : std::optional<core::Error>(c.error()));
    if (c) {
      auto got = fetchCloudWatchMetricsList(*cwClient(*c, opts), host, opts.ctx);
      // A listing the agent's stop cancelled is no error of CloudWatch's;
      // the stopped ticker ends the task below.
      if (got || !opts.ctx.IsDone()) errUpdate(got ? std::nullopt : std::optional<core::Error>(got.error()));
      if (got && !got->empty()) {
        wg.Add();
        try {
          start("collectCloudWatchMetrics", [cw = cwClient(*c, opts), pool, list = std::move(*got), &wg,
                                             sched, opts] {
            core::WaitGroup workers;
            collectCloudWatchMetrics(cw, pool, list, workers, sched, opts);
            workers.Wait();
            wg.Done();
          }).Detach();
          cfg = *c;
          break;
        } catch (const std::system_error& e) {
          wg.Done();
          cannotStart(e);
        }
      }
    }
    for (int64_t i = 0; i < kRetryTicks; ++i) {
      if (!ticks.Receive()) {
        logging::Println("cloudwatch routines have finished");
        return;
      }
    }
  }

  // The attributes left to read (a passing failure at set-up), asked for
  // again every kRetryTicks ticks until they are; enhanced monitoring, which
  // they reveal, starts once they came. A failure that goes on is told with
  // growing pauses (2, 4, ... up to 1024 s between lines), a changed one at
  // once: told at every try, an outage of hours wrote a WARN line a minute.
  std::optional<common::sendstuff::VarsChan> attributes_to = opts.attributes_to;
  sys::explogger::ExpLoggerByCode told(kAttributesBackoffMax, sys::explogger::WarnTextLogger());
  auto readAttributes = [&](core::WallTime now) {
    auto failed = [&](const std::string& line, const std::string& code) { told.Error(now, code, core::Error(line)); };
    bool read = host.Cluster ? getRdsClusterAttributes(*cfg, host.Instance, *attributes_to, opts, failed)
                             : getRdsInstanceAttributes(*cfg, host.Instance, *attributes_to, opts, failed);
    if (read) attributes_to.reset();
  };
  if (attributes_to) readAttributes(clock.Now());
  std::optional<Ticks> enhanced;
  auto startEnhanced = [&] {
    if (GetEnhancedSettings().stream.empty()) return;
    enhanced.emplace(1);
    wg.Add();
    try {
      start("getEnhancedMetrics", [logs = getCwLogsIface(*cfg, opts), pool, ch = *enhanced, &wg, opts] {
        getEnhancedMetrics(logs, pool, ch, opts);
        wg.Done();
      }).Detach();
    } catch (const std::system_error& e) {
      wg.Done();
      enhanced.reset();
      cannotStart(e);
    }
  };
  if (!attributes_to) startEnhanced();
  int64_t since_attributes = 0;
  while (auto tick = ticks.Receive()) {
    if (attributes_to && ++since_attributes >= kRetryTicks) {
      since_attributes = 0;
      readAttributes(*tick);
      if (!attributes_to) startEnhanced();
    }
    sched.TrySend(*tick);
    if (enhanced) enhanced->TrySend(*tick);
    core::telemetry::Sample s = pool->Sample();
    if (s.GetNumMetrics() == 0) continue;
    s.Host = opts.host_id;
    s.Timestamp = core::ts::FromTime(*tick);
    metrics.Send(std::move(s));
    if (feature) feature->SetState(features::kOk);
  }
  if (enhanced) enhanced->Close();
  sched.Close();
  wg.Wait();
  logging::Println("cloudwatch routines have finished");
}

}  // namespace agents::metricagent::cloudwatch
