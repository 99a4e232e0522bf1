// monitor.h: Cloud SQL metrics from Google Cloud Monitoring. Monitor lists
// the project's Cloud SQL metric types, polls each one it can map once a
// minute at its own second, and sends each minute, six minutes later, as
// sixty one-second gauge samples on the agent's metrics queue.
//
//   auto st = agents::gcp::Monitor(ctx, creds_file, host_id,
//       {.ProjectID = project, .ResourceType = MonitoredResourceType::kCloudSqlDatabase,
//        .ResourceID = id}, metrics, checkin_state);
//   if (!st) logging::Printf("StackDriver failed: %s", st.error().text());
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "agents/checkin/checkin.h"
#include "agents/gcp/catalogue.h"
#include "core/chan.h"
#include "core/context.h"
#include "core/polytick/polytick.h"
#include "core/result.h"
#include "core/telemetry/telemetry.h"
#include "core/waitgroup.h"
#include "gcp/credentials.h"

namespace agents::gcp {

struct ResourceDescriptor {
  std::string ProjectID;
  MonitoredResourceType ResourceType = MonitoredResourceType::kCloudSqlDatabase;
  std::string ResourceID;
};

// Random offsets of the pollers within the minute: 8 + [0, 46] seconds.
inline constexpr int kMinPollOffset = 8;
inline constexpr int kPollOffsetSpread = 46;
// The sender's second in the minute.
inline constexpr std::chrono::seconds kSenderOffset{59};
// The pause before a set-up that failed for want of descriptors or memory
// is tried again.
inline constexpr core::Duration kSetUpRetryPause = std::chrono::minutes(1);
// How long Monitor waits for its pollers once it is ending.
inline constexpr std::chrono::seconds kPollerWait{2};

struct MonitorOptions {
  // Settings (environment), HTTP client and clock of the Google client.
  // Default: Settings::FromEnvironment(), xnet::DefaultClient(), real clock.
  std::optional<::gcp::ClientOptions> client;
  // Wall time for windows ("now") and for token expiry. Null: the real clock.
  core::Clock* clock = nullptr;
  // Makes the minute tickers (period 60 s, the given offset). Default:
  // core::polytick::New. Tests hand out manual tickers.
  std::function<core::polytick::Ticker(const std::string& name, core::Duration offset)> new_ticker;
  // The random part of a poller's offset, 0..kPollOffsetSpread. Default: uniform.
  std::function<int()> random_offset;
  // Told after each poll (agent metric name, whether the metric was removed).
  std::function<void(const std::string&, bool)> on_poll;
};

// Runs until ctx is cancelled or every poller has removed its metric.
// Set-up errors: "StackDriver NewMetricClient failed: %s",
// "StackDriver unknown ProjectID (oauth2 nil)", "StackDriver unknown
// ProjectID (oauth2 blank)", "getMetricList failed: %s", or the default
// credentials' own error. A set-up that fails for want of descriptors or
// memory is tried again every kSetUpRetryPause until ctx is cancelled (its
// error is returned then).
core::Status Monitor(const core::Context& ctx, const std::string& credentials_file, uint64_t host_id,
                     const ResourceDescriptor& resource, core::Chan<core::telemetry::Sample> metrics,
                     checkin::StatePtr state, MonitorOptions opts = {});

// A dedicated minute ticker at the offset, stopped with ctx, with one
// subscription under `name`: its tick queue and the function that releases it.
std::pair<core::Chan<core::WallTime>, std::function<void()>> getTickerMinuteOffset(
    const core::Context& ctx, const std::string& name, core::Duration offset,
    const MonitorOptions& opts);

// True when the time-out passed before every member of wg finished.
bool waitTimeout(core::WaitGroup& wg, core::Duration timeout);

}  // namespace agents::gcp
