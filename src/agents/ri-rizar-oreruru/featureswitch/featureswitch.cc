// featureswitch.cc: the agent's five features and their initial states.
#include "agents/ri-rizar-oreruru/featureswitch/featureswitch.h"

#include <mutex>

#include "agents/metricagent/framework.h"
#include "agents/ri-rizar-oreruru/options/options.h"

namespace agents::ri_rizar_oreruru::featureswitch {

// Turns the parsed options into starting states for five features, registers them and keeps the
// process-wide handles. InitFeatures does the work once: after the framework's own setup it
// reduces the options to Inputs, maps these to InitialStates, and Switches::Register creates each
// feature and sets its state. The result is assigned to g_switches, which the free accessors read
// without a lock, so InitFeatures has to finish before a task that calls them starts.
Inputs InputsOf(const options::AgentOptions& o) {
  return Inputs{.stat_stmts_requested = o.stat_stmts_requested,
                .enable_explains = o.enable_explains.String(),
                .get_pg_stat_activity = o.get_pg_stat_activity,
                .enable_cloudwatch = o.enable_cloudwatch.String(),
                .enable_gcp = o.enable_gcp.String()};
}

InitialStates InitialStatesOf(const Inputs& in) {
  // The cloud collectors are started by the statements mode; without it they
  // are not supported unless a task of theirs says otherwise later.
  auto cloud = [&](const std::string& option) -> uint8_t {
    // An explicit "false" is tested first, so it gives kDisabled even without the statements mode;
    // "auto" and "true" are treated alike.
    if (option == "false") return features::kDisabled;
    return in.stat_stmts_requested ? features::kInitializing : features::kUnsupported;
  };
  // Explain is off only for the exact text "false". The processlist is off for 0 and for negative
  // values, and 1 or more starts it as kInitializing.
  return InitialStates{
      .query_metrics = in.stat_stmts_requested ? features::kInitializing : features::kDisabled,
      .explain = in.enable_explains == "false" ? features::kDisabled : features::kInitializing,
      .processlist = in.get_pg_stat_activity < 1 ? features::kDisabled : features::kInitializing,
      .cloudwatch = cloud(in.enable_cloudwatch),
      .gcp = cloud(in.enable_gcp),
  };
}

Switches Switches::Register(features::Registry& registry, const Inputs& in) {
  const InitialStates init = InitialStatesOf(in);
  auto make = [&](const char* name, const char* description, uint8_t state) {
    auto f = registry.Register(name, description);
    f->SetState(state);
    return f;
  };
  Switches s;
  s.query_metrics_ = make(kQueryMetrics, "Off-host query metrics", init.query_metrics);
  s.explain_ = make(kExplain, "Explain query samples", init.explain);
  s.processlist_ = make(kProcesslist, "Processlist", init.processlist);
  s.cloudwatch_ = make(kCloudWatch, "CloudWatch metrics", init.cloudwatch);
  s.gcp_ = make(kGCP, "GCP metrics", init.gcp);
  return s;
}

namespace {

std::once_flag g_once;
// Written once by InitFeatures on the main task before any task that reads
// it starts; never replaced.
Switches g_switches;

}  // namespace

std::optional<core::polytick::Subscriber> InitFeatures(core::polytick::Ticker ticker) {
  std::optional<core::polytick::Subscriber> sub;
  // Concurrent callers block here until the first has finished, so on return the handles are set
  // for all of them; only the call that ran the body has `sub` filled.
  std::call_once(g_once, [&] {
    sub = metricagent::InitFeatures(ticker);
    g_switches = Switches::Register(features::Default(), InputsOf(options::Get()));
  });
  return sub;
}

std::shared_ptr<features::Feature> QueryMetrics() { return g_switches.QueryMetrics(); }
std::shared_ptr<features::Feature> Explain() { return g_switches.Explain(); }
std::shared_ptr<features::Feature> Processlist() { return g_switches.Processlist(); }
std::shared_ptr<features::Feature> CloudWatch() { return g_switches.CloudWatch(); }
std::shared_ptr<features::Feature> GCP() { return g_switches.GCP(); }

}  // namespace agents::ri_rizar_oreruru::featureswitch
