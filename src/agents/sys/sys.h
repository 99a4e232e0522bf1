// sys.h: the agent's own telemetry: its traffic to the service and the ticks
// its pollers missed, as samples on the metrics queue.
//
//   core::StartTask("GetApiTraffic", [=] {
//     sys::GetApiTraffic(metrics, host, "qv_pgsql_metrics", sub.C(), state);
//   });
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/checkin/checkin.h"
#include "api-client/client.h"
#include "core/chan.h"
#include "core/clock.h"
#include "core/polytick/polytick.h"
#include "core/telemetry/telemetry.h"

namespace agents::sys {

using MetricsChan = core::Chan<core::telemetry::Sample>;
using StatsFunc = std::function<api_client::Stats()>;

// One API-traffic sample per tick: the per-agent totals as running totals
// ('d') every tick, the all-agents totals as increments ('c') only in the
// seconds they grew, and the bytes sent per endpoint key.
class ApiTraffic {
 public:
  ApiTraffic(uint64_t host, std::string_view agent);
  core::telemetry::Sample Next(core::ts::Ts t, const api_client::Stats& stats);

 private:
  uint64_t host_;
  std::string prefix_;  // "agents.<agent>.api."
  uint64_t prev_requests_ = 0;
  uint64_t prev_bytes_ = 0;
};

// The task body: one sample per tick, waiting for room on the queue, then Ok
// on the check-in. Ends when the ticks end. Stats default to the API
// client's totals over every client of the process.
void GetApiTraffic(MetricsChan metrics, uint64_t host, std::string_view agent,
                   core::Chan<core::WallTime> ticks, checkin::StatePtr state,
                   StatsFunc stats = nullptr);

// One dropped-ticks sample per second over the given tickers: the
// per-subscription counts (level, 'g') in the seconds a ticker's total
// changed, and "dropped_ticks" as the growth of the summed totals since the
// previous second (an increment, 'c'; the cumulative sum would report the
// same drops again every second).
class MissedTicks {
 public:
  MissedTicks(uint64_t host, std::string_view agent, std::vector<core::polytick::Ticker> tickers);
  // None once every ticker has stopped: the task ends.
  std::optional<core::telemetry::Sample> Next(core::ts::Ts t);

 private:
  uint64_t host_;
  std::string prefix_;  // "agents.<agent>."
  std::vector<core::polytick::Ticker> tickers_;
  std::vector<int64_t> last_reported_;
  std::vector<bool> seen_stopped_;
  size_t running_;
  int64_t prev_sum_ = 0;
};

// The task body: a second timer of its own; ends when all tickers stopped.
void GetMissedMultiticks(MetricsChan metrics, uint64_t host, std::string_view agent,
                         std::vector<core::polytick::Ticker> tickers,
                         core::Clock& clock = core::RealClock());

}  // namespace agents::sys
