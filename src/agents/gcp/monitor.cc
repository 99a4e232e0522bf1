// monitor.cc: the collector's tasks: set-up, one poller per metric, the
// minute sender, and the ending.
#include "agents/gcp/monitor.h"

#include <memory>
#include <mutex>
#include <random>

#include "agents/gcp/collector.h"
#include "core/ascii.h"
#include "core/finally.h"
#include "core/format.h"
#include "core/task.h"
#include "gcp/monitoring.h"
#include "log/log.h"

namespace agents::gcp {
namespace {

int uniformOffset() {
  static std::mutex mu;
  static std::mt19937 rng(std::random_device{}());
  std::lock_guard lk(mu);
  return std::uniform_int_distribution<int>(0, kPollOffsetSpread)(rng);
}

// Marks the poller finished on every way out of its task.
struct DoneGuard {
  std::shared_ptr<core::WaitGroup> wg;
  ~DoneGuard() { wg->Done(); }
};

struct Shared {
  std::shared_ptr<::gcp::MetricClient> client;
  std::shared_ptr<Collector> collector;
  std::shared_ptr<core::WaitGroup> wg;
  core::Context ctx;
  std::string project_id;
  std::string resource_id;
  MonitorOptions opts;
  core::Clock* clock;
};

void monitorMetric(const std::shared_ptr<Shared>& sh, MetricSpec spec) {
  DoneGuard done{sh->wg};
  int offset = kMinPollOffset + (sh->opts.random_offset ? sh->opts.random_offset() : uniformOffset());
  auto [ticks, release] = getTickerMinuteOffset(sh->ctx, "monitorGcMetric-" + spec.agent_name,
                                                std::chrono::seconds(offset), sh->opts);
  logging::Debugf("StackDriver monitoring %q on %q with offset=%v", spec.agent_name, sh->resource_id, offset);
  std::string name = spec.agent_name;
  MetricPoller poller(*sh->collector, *sh->client, sh->project_id, sh->resource_id, std::move(spec),
                      sh->clock->Now());
  while (ticks.Receive()) {
    bool remove = poller.Poll(sh->ctx, sh->clock->Now());
    if (sh->opts.on_poll) sh->opts.on_poll(name, remove);
    if (remove) break;
  }
  release();
}

void metricSender(const core::Context& ctx, uint64_t host_id, core::Chan<core::telemetry::Sample>& metrics,
                  const checkin::StatePtr& state, Collector& collector, const MonitorOptions& opts) {
  auto [ticks, release] = getTickerMinuteOffset(ctx, "metricSender", kSenderOffset, opts);
  while (auto t = ticks.Receive()) {
    if (collector.flush(*t, host_id, metrics) && state) state->Ok();
  }
  release();
  logging::Printf("StackDriver metricSender exiting");
}

// A set-up error that asking again later may end: Google did not answer (the
// transport failed, Unavailable, or timed out, DeadlineExceeded) or answered
// a 5xx or 429 (quota). A refusal or an unusable answer is not.
bool setUpPassing(const core::Error& err) {
  const auto* p = err.As<::gcp::ApiError>();
  if (p == nullptr) return false;
  if (p->http_status == 0) return p->code == ::gcp::Code::kUnavailable || p->code == ::gcp::Code::kDeadlineExceeded;
  return p->http_status >= 500 || p->http_status == 429;
}

// What the set-up (client, project, descriptor list) yields.
struct SetUp {
  std::shared_ptr<::gcp::MetricClient> client;
  std::string project;
  std::vector<PlainMetricDescriptor> list;
};

// The client, the project id and the descriptor list; the errors keep what
// they wrap, so that a passing shortage can be told from the rest. The
// client is closed on every error.
core::Result<SetUp> setUp(const core::Context& ctx, const ::gcp::ClientOptions& copts,
                          const std::string& credentials_file, const ResourceDescriptor& resource) {
  auto client = ::gcp::MetricClient::New(ctx, copts, credentials_file);
  if (!client) {
    return client.error().WrapAs(core::Sprintf("StackDriver NewMetricClient failed: %s", client.error().text()));
  }
  bool done = false;
  core::Finally close_on_error{[&] {
    if (!done) (*client)->Close();
  }};
  std::string project = resource.ProjectID;
  if (project.empty()) {
    auto creds = ::gcp::FindDefaultCredentials(ctx, copts);
    if (!creds) return creds.error();
    if (!creds->tokens) return core::Error("StackDriver unknown ProjectID (oauth2 nil)");
    project = std::string(core::TrimAsciiSpace(creds->project_id));
    if (project.empty()) return core::Error("StackDriver unknown ProjectID (oauth2 blank)");
    logging::Printf("StackDriver ProjectID defaults to %q", project);
  }
  auto list = getMetricList(ctx, **client, project, resource.ResourceType);
  if (!list) return list.error().WrapAs(core::Sprintf("getMetricList failed: %s", list.error().text()));
  done = true;
  return SetUp{*client, std::move(project), std::move(*list)};
}

}  // namespace

std::pair<core::Chan<core::WallTime>, std::function<void()>> getTickerMinuteOffset(
    const core::Context& ctx, const std::string& name, core::Duration offset, const MonitorOptions& opts) {
  core::polytick::Ticker t = opts.new_ticker ? opts.new_ticker(name, offset)
                                             : core::polytick::New(std::chrono::minutes(1), offset);
  t = t.WithContext(ctx);
  core::polytick::Subscriber sub = t.Subscribe(name);
  core::Chan<core::WallTime> ch = sub.C();
  return {ch, [t, sub]() mutable {
            sub.Unsubscribe();
            t.Stop();
          }};
}

bool waitTimeout(core::WaitGroup& wg, core::Duration timeout) {
  return !wg.WaitUntil(core::RealClock().Steady() + timeout);
}

core::Status Monitor(const core::Context& ctx, const std::string& credentials_file, uint64_t host_id,
                     const ResourceDescriptor& resource, core::Chan<core::telemetry::Sample> metrics,
                     checkin::StatePtr state, MonitorOptions opts) {
  logging::Printf("Stackdriver configured to monitor ProjectID=%q ResourceType=%v ResourceID=%q",
                  resource.ProjectID, static_cast<int>(resource.ResourceType), resource.ResourceID);
  auto [mctx, cancel] = core::WithCancel(ctx);
  core::Clock* clock = opts.clock != nullptr ? opts.clock : &core::RealClock();
  ::gcp::ClientOptions copts;
  if (opts.client) {
    copts = *opts.client;
  } else {
    copts.settings = ::gcp::Settings::FromEnvironment();
    copts.http = xnet::DefaultClient();
  }
  if (copts.clock == nullptr) copts.clock = clock;

  // A host short of descriptors or memory for a moment (the credentials
  // file or a connection could not be opened), or Google not answering for a
  // moment (no connection, a 5xx or 429 answer, a timeout), would otherwise
  // cost the metrics for the whole run: such a set-up is tried again after a
  // pause, told once. Any other set-up error is returned at once.
  core::Result<SetUp> ready = setUp(mctx, copts, credentials_file, resource);
  bool short_told = false;
  while (!ready && (core::IsResourceShortage(ready.error()) || setUpPassing(ready.error()))) {
    if (!short_told) logging::Warnf("%v; trying again every %v", ready.error(), kSetUpRetryPause);
    short_told = true;
    if (!core::SleepFor(mctx, kSetUpRetryPause, *clock)) break;
    ready = setUp(mctx, copts, credentials_file, resource);
  }
  if (!ready) {
    cancel();
    // Cancelled by the caller (the agent's stop) while it waited on Google:
    // the set-up ended, it did not fail.
    if (ctx.IsDone()) return core::Ok();
    return ready.error();
  }
  std::shared_ptr<::gcp::MetricClient> client = ready->client;
  const std::string& project = ready->project;
  const std::vector<PlainMetricDescriptor>* list = &ready->list;

  auto sh = std::make_shared<Shared>(Shared{client, std::make_shared<Collector>(),
                                            std::make_shared<core::WaitGroup>(), mctx, project,
                                            resource.ResourceID, opts, clock});
  int monitored = 0;
  for (const auto& d : *list) {
    std::string name = convertGCMetricNameToKTR(d.Type, d.Unit);
    if (name.empty()) {
      logging::Warnf("StackDriver name conversion error for %q  VALUETYPE:%q  UNIT:%q  KIND:%q", d.Type,
                     d.ValueType, d.Unit, d.MetricKind);
      continue;
    }
    double factor = getUnitFactor(d.Unit);
    if (factor <= 0) {
      logging::Warnf("StackDriver unsupported unit for %q  VALUETYPE:%q  UNIT:%q  KIND:%q", d.Type, d.ValueType,
                     d.Unit, d.MetricKind);
      continue;
    }
    TypeAdaptor adaptor = getTypeAdaptor(d.ValueType);
    if (adaptor == nullptr) {
      if (d.ValueType != "STRING" && d.ValueType != "DISTRIBUTION") {
        logging::Warnf("StackDriver unsupported value type for %q  VALUETYPE:%q  UNIT:%q  KIND:%q", d.Type,
                       d.ValueType, d.Unit, d.MetricKind);
      }
      continue;
    }
    if (!sh->collector->registerMetric(name, d.Type, d.Unit, d.ValueType, d.MetricKind)) {
      logging::Warnf("StackDriver unsupported %q (->%q)  VALUETYPE:%q  UNIT:%q  KIND:%q", d.Type, name,
                     d.ValueType, d.Unit, d.MetricKind);
      continue;
    }
    logging::Debugf("StackDriver monitoring %q (->%q)  VALUETYPE:%q  UNIT:%q  KIND:%q", d.Type, name,
                    d.ValueType, d.Unit, d.MetricKind);
    sh->wg->Add(1);
    ++monitored;
    core::StartTask("monitorGcMetric", [sh, spec = MetricSpec{d.Type, name, factor, adaptor}]() mutable {
      monitorMetric(sh, std::move(spec));
    }).Detach();
  }
  // With every poller gone there is nothing left to send: end the monitor.
  core::StartTask("StackDriver.pollersDone", [wg = sh->wg, cancel = cancel]() {
    wg->Wait();
    cancel();
  }).Detach();
  logging::Printf("StackDriver: found %d metrics; monitoring %d of them", list->size(), monitored);

  metricSender(mctx, host_id, metrics, state, *sh->collector, opts);

  client->Close();
  if (waitTimeout(*sh->wg, kPollerWait)) {
    logging::Printf("StackDriver monitorMetric timeout");
  } else {
    logging::Printf("StackDriver monitorMetric finished");
  }
  client->Close();
  cancel();
  return core::Ok();
}

}  // namespace agents::gcp
