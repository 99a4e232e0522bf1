// framework.h: what every metrics agent uses after the start-up: the two
// features the framework reports, tasks that survive panics, metric-name
// components from object names.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <vector>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agents/common/atomic.h"
#include "agents/common/errlogger.h"
#include "agents/features/features.h"
#include "core/polytick/polytick.h"
#include "gritwise/gritwise.h"

namespace agents::metricagent {

// Registers "DB Connection" and "Query Samples" with their first states and
// attributes, and, given a ticker, starts their publishing task (subscription
// "FeatureSendLoop") through GoRobust and returns that subscription: a stop
// may let go of the ticker for it while a publication waits on the service.
// Call once, after ConfigInit.
std::optional<core::polytick::Subscriber> InitFeatures(std::optional<core::polytick::Ticker> ticker);
std::shared_ptr<features::Feature> DBConnectionFeature();
std::shared_ptr<features::Feature> QuerySamplesFeature();

// Starts fn on a task of its own under the panic-tolerant runner with the
// start-up's runner options: restarted after a panic, until the smoothed
// panic rate stays above robust-rate for longer than robust-timeout, when the
// process ends with status 125. Returns at once.
void GoRobust(std::function<void()> fn);
// The same with explicit runner options (tests, and callers with limits of
// their own).
void GoRobustWith(std::function<void()> fn, gritwise::RunOptions opts);

// A database object name as one metric-name component: trimmed, scrubbed,
// digit runs as "?" when digest-metrics is on; "_" when nothing is left.
std::string ObjectNameToMetricComponent(std::string_view name);
std::string ObjectNameToMetricComponent(std::string_view name, bool digest_metrics);

// Set by nothing in this program; read by the sample intake.
common::AtomicBool& SamplingRuntimeEnabled();

// The CloudWatch collector's error-change logger (no prefix, repeats an
// unchanged error after an hour, not sticky) and its metric-list cache,
// made once and shared by its tasks. The caller locks the cache with the
// mutex it is handed with.
common::CurrentError& CloudWatchErrLogger();
struct CloudWatchMetricListCache {
  std::mutex mu;
  std::map<std::string, std::vector<std::string>> lists;  // guarded by mu
};
CloudWatchMetricListCache& CloudWatchMetricLists();

}  // namespace agents::metricagent
