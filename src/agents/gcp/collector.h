// collector.h: the state of the Cloud SQL metrics collector and its two
// steps that do no waiting of their own: a metric's poll (one ListTimeSeries
// call turned into per-minute values) and the sender's flush of a minute.
// Monitor (monitor.h) runs them on tickers; tests drive them directly.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "agents/gcp/catalogue.h"
#include "core/chan.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/result.h"
#include "core/telemetry/telemetry.h"
#include "gcp/monitoring.h"

namespace agents::gcp {

// A poll reads at most this many points; a metric that returns more is removed.
inline constexpr size_t kMaxPoints = 1000;
// Each ListTimeSeries call is bounded by this time-out.
inline constexpr std::chrono::seconds kPollTimeout{10};
// The first poll looks back this far.
inline constexpr std::chrono::minutes kInitialLookback{5};
// A minute is sent this long after it began: the API's data lags.
inline constexpr std::chrono::minutes kSendDelay{6};

struct metricState {
  double value = 0;
  std::optional<core::WallTime> startTime;  // none: no point accepted yet
  MetricKind kind = MetricKind::kGauge;
  // Cumulative only: the start of the series the last point belonged to.
  std::optional<core::WallTime> seriesStart;
};

struct pointType {
  double value = 0;
  core::WallTime startTime;
  core::WallTime endTime;
};

// The derived value of a point (always moves the state's start time to `start`).
double derive(MetricKind kind, metricState& state, double value, core::WallTime start);

// Metric states and pending per-minute values, shared by the pollers and the
// sender under one lock.
class Collector {
 public:
  // False when the kind name is not supported. A later registration of the
  // same agent name replaces the state.
  bool registerMetric(const std::string& name, std::string_view metric_type, std::string_view unit,
                      std::string_view value_type, std::string_view kind);

  struct AddResult {
    bool accepted = false;
  };
  // Errors: "misaligned (startTime=%v endTime=%v)".
  core::Result<AddResult> addPoint(const std::string& name, double unit_factor, pointType p);

  // The sender's step at tick t: sends the minute that began kSendDelay
  // before t's minute as 60 samples stamped with t's minute's seconds,
  // and drops older minutes. Waits while `metrics` is full (under the lock).
  // True when samples were sent.
  bool flush(core::WallTime t, uint64_t host_id, core::Chan<core::telemetry::Sample>& metrics);

  // For tests and logs: the pending value of a name in the minute starting at m.
  std::optional<double> pending(core::WallTime minute, const std::string& name) const;
  std::optional<metricState> state(const std::string& name) const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, metricState> states_;
  std::map<core::WallTime, std::unordered_map<std::string, double>> pending_;
};

// One monitored metric: its request and window.
struct MetricSpec {
  std::string metric_type;
  std::string agent_name;
  double unit_factor = 1;
  TypeAdaptor adaptor = nullptr;
};

// "metric.type=%q" [AND resource.type="cloudsql_database" AND resource.labels.database_id=%q].
std::string metricFilter(std::string_view metric_type, std::string_view project_id,
                         std::string_view resource_id);

class MetricPoller {
 public:
  MetricPoller(Collector& c, ::gcp::MetricClient& client, std::string project_id,
               std::string resource_id, MetricSpec spec, core::WallTime started);

  // One poll with the interval from the window start to `now`. True: the
  // metric is to be removed (its poller ends).
  bool Poll(const core::Context& ctx, core::WallTime now);

  core::WallTime WindowStart() const { return window_start_; }
  const MetricSpec& spec() const { return spec_; }

 private:
  Collector& c_;
  ::gcp::MetricClient& client_;
  std::string project_id_, resource_id_, filter_;
  MetricSpec spec_;
  core::WallTime window_start_;
};

}  // namespace agents::gcp
