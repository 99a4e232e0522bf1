// featureswitch.h: the PostgreSQL agent's own features (besides the
// framework's "DB Connection" and "Query Samples"), registered once right
// after the options are parsed with the state the options imply, and then
// moved by start-up and the tasks as they learn what the server allows.
//
//   featureswitch::InitFeatures(metricagent::GlobalTicker());   // once, on the main task
//   featureswitch::Processlist()->MirrorCheckin(*activity_state);
//   featureswitch::Explain()->SetStateExtra(features::kSetupRequired, features::kSeverityWarn, text);
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "agents/features/features.h"
#include "core/polytick/polytick.h"

namespace agents::ri_rizar_oreruru::options {
struct AgentOptions;
}

namespace agents::ri_rizar_oreruru::featureswitch {

inline constexpr char kQueryMetrics[] = "Query Metrics";
inline constexpr char kExplain[] = "Explain Query Samples";
inline constexpr char kProcesslist[] = "DB Processlist";
inline constexpr char kCloudWatch[] = "CloudWatch Metrics";
inline constexpr char kGCP[] = "GCP Metrics";

// The options the initial states depend on.
struct Inputs {
  bool stat_stmts_requested = false;    // enable-stat-stmts as configured
  std::string enable_explains = "auto";  // "auto" | "false" | "true"
  int64_t get_pg_stat_activity = 1;
  std::string enable_cloudwatch = "auto";
  std::string enable_gcp = "auto";
};
Inputs InputsOf(const options::AgentOptions& o);

// The initial state of each feature (features::ServiceState values).
struct InitialStates {
  uint8_t query_metrics;
  uint8_t explain;
  uint8_t processlist;
  uint8_t cloudwatch;
  uint8_t gcp;
};
InitialStates InitialStatesOf(const Inputs& in);

// The five handles, registered in the order above, each set at once to its
// initial state with its default severity and no text.
class Switches {
 public:
  static Switches Register(features::Registry& registry, const Inputs& in);

  const std::shared_ptr<features::Feature>& QueryMetrics() const { return query_metrics_; }
  const std::shared_ptr<features::Feature>& Explain() const { return explain_; }
  const std::shared_ptr<features::Feature>& Processlist() const { return processlist_; }
  const std::shared_ptr<features::Feature>& CloudWatch() const { return cloudwatch_; }
  const std::shared_ptr<features::Feature>& GCP() const { return gcp_; }

 private:
  std::shared_ptr<features::Feature> query_metrics_, explain_, processlist_, cloudwatch_, gcp_;
};

// The process's features: the framework's InitFeatures (which also starts the
// publishing task on the ticker), then Switches::Register on the process
// registry with the process options. Later calls do nothing: the handles are
// made once and never replaced. Returns the publishing task's subscription
// (none from a later call).
std::optional<core::polytick::Subscriber> InitFeatures(core::polytick::Ticker ticker);

// The process's handles; null before InitFeatures.
std::shared_ptr<features::Feature> QueryMetrics();
std::shared_ptr<features::Feature> Explain();
std::shared_ptr<features::Feature> Processlist();
std::shared_ptr<features::Feature> CloudWatch();
std::shared_ptr<features::Feature> GCP();

}  // namespace agents::ri_rizar_oreruru::featureswitch
