// framework.cc: InitFeatures, GoRobust and object names as metric components.
#include "agents/metricagent/framework.h"

#include "agents/dbagent/options.h"
#include "agents/metricagent/options.h"
#include "agents/metricagent/startup.h"
#include "core/ascii.h"
#include "core/task.h"
#include "core/telemetry/telemetry.h"

namespace agents::metricagent {
namespace {
std::shared_ptr<features::Feature> g_db_feature;       // written once by InitFeatures
std::shared_ptr<features::Feature> g_samples_feature;  // written once by InitFeatures
}  // namespace

// Both features get their states and attributes before the publishing task starts, so its first
// pass sees them complete. Without a ticker they are still registered, but no task is started to
// send them.
std::optional<core::polytick::Subscriber> InitFeatures(std::optional<core::polytick::Ticker> ticker) {
  const CommonOptions& o = Common();
  g_db_feature = features::Register("DB Connection", "DB Connection");
  g_db_feature->SetState(features::kInitializing);
  g_samples_feature = features::Register("Query Samples", "Query samples");
  g_samples_feature->SetState(o.disable_sampling ? features::kDisabled : features::kInitializing);
  // The first match wins: with both disable_sampling and disable_sampling_text set, the mode is
  // "disabled", not "metadata".
  std::string mode = o.disable_sampling        ? "disabled"
                     : o.disable_sampling_text ? "metadata"
                     : SampleCommentsOnly()    ? "comments"
                                               : "enabled";
  g_samples_feature->SetAttribute("default", mode);
  g_samples_feature->SetAttribute("dyn", "forbidden");
  g_samples_feature->SetAttribute("sdv", GatewayQueries() ? "on" : "off");
  if (!ticker) return std::nullopt;
  // Held through a shared pointer because the task outlives this call; the caller gets a copy of
  // the same subscriber.
  auto sub = std::make_shared<core::polytick::Subscriber>(ticker->Subscribe("FeatureSendLoop"));
  // Agent name, client and host id are captured now, by value. Unsubscribe runs only once SendLoop
  // returns, so a run restarted after a panic still has its subscription.
  GoRobust([sub, agent = AgentName(), api = APIClient(), host = dbagent::Options().host_id] {
    features::SendLoop(agent, host, api, sub->C());
    sub->Unsubscribe();
  });
  return *sub;
}

// Null until InitFeatures has run. The globals have no lock, so InitFeatures must finish before
// other tasks call these getters.
std::shared_ptr<features::Feature> DBConnectionFeature() { return g_db_feature; }
std::shared_ptr<features::Feature> QuerySamplesFeature() { return g_samples_feature; }

// The task owns fn and opts by move, since the caller may be gone before they run.
void GoRobustWith(std::function<void()> fn, gritwise::RunOptions opts) {
  core::StartTask("robust", [fn = std::move(fn), opts = std::move(opts)] { gritwise::Run(fn, opts); });
}

void GoRobust(std::function<void()> fn) { GoRobustWith(std::move(fn), RobustOptions()); }

// The "_" fallback is applied last, after trimming, scrubbing and digesting, so the result is
// never an empty component.
std::string ObjectNameToMetricComponent(std::string_view name, bool digest_metrics) {
  std::string s = core::telemetry::ScrubMetricNameComponent(core::TrimAsciiSpace(name));
  if (digest_metrics) s = core::telemetry::DigestNumbers(s);
  return s.empty() ? "_" : s;
}

std::string ObjectNameToMetricComponent(std::string_view name) {
  return ObjectNameToMetricComponent(name, dbagent::Options().digest_metrics);
}

// Starts false. The object is never deleted, so tasks still running while the process exits can go
// on using it.
common::AtomicBool& SamplingRuntimeEnabled() {
  static common::AtomicBool* b = new common::AtomicBool(false);
  return *b;
}

common::CurrentError& CloudWatchErrLogger() {
  static auto* l = new common::CurrentError(common::ErrLogger("", std::chrono::hours(1), /*sticky=*/false));
  return *l;
}

CloudWatchMetricListCache& CloudWatchMetricLists() {
  static auto* c = new CloudWatchMetricListCache();
  return *c;
}

}  // namespace agents::metricagent
