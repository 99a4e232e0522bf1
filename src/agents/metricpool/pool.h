// pool.h: Pool, the latest value of each metric from sources that deliver at
// their own pace (CloudWatch, enhanced monitoring), repeated in a Sample every
// second until it is replaced or grows older than the timeout.
//
//   auto pool = agents::metricpool::New({.HostID = host, .MetricTimeout = 6min});
//   pool->Update("aws.rds.cpuutilization", core::telemetry::kGauge, 12.5);  // any task
//   metrics.Send(pool->Sample());                                          // once a second
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/telemetry/telemetry.h"

namespace agents::metricpool {

// Returns the current wall time. Tests pass a fake clock's Now.
using TimeProvider = std::function<core::WallTime()>;

struct Config {
  uint64_t HostID = 0;  // put into every sample
  // How long a value stays fresh after its last Update. Zero or less keeps
  // nothing: every stored value is stale at the next Sample.
  core::Duration MetricTimeout{0};
  TimeProvider Now;  // the system clock when empty
};

class Pool {
 public:
  virtual ~Pool() = default;
  // Every metric updated strictly after (now - timeout), stamped with now's
  // whole second; stale metrics are forgotten. The sample owns its points and
  // may hold none.
  virtual core::telemetry::Sample Sample() = 0;
  // Stores the value under the name with the current time, replacing the
  // type letter, value and time of an earlier Update. Safe from any task.
  virtual void Update(std::string_view name, uint8_t metric_type, double value) = 0;
};

// Shared because the producers (collector tasks) and the sampling loop hold it.
std::shared_ptr<Pool> New(Config config);

}  // namespace agents::metricpool
