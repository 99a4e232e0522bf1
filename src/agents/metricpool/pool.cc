// pool.cc: the mutex-guarded map behind Pool.
#include "agents/metricpool/pool.h"

#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "core/ts/ts.h"

namespace agents::metricpool {
namespace {

struct metricData {
  uint8_t metricType = 0;
  double value = 0;
  core::WallTime lastUpdated;
};

class pool final : public Pool {
 public:
  explicit pool(Config c)
      : hostID_(c.HostID), timeout_(c.MetricTimeout), now_(std::move(c.Now)) {
    if (!now_) now_ = [] { return core::RealClock().Now(); };
  }

  core::telemetry::Sample Sample() override {
    // The time is read before the lock so that a slow provider never holds
    // up the producers.
    const core::WallTime now = now_();
    const core::WallTime cutoff = cutoffOf(now);
    std::lock_guard lk(mu_);
    auto sample = core::telemetry::NewSample(hostID_, core::ts::FromTime(now));
    for (auto it = metrics_.begin(); it != metrics_.end();) {
      // An update stamped after now was made before the wall clock was set
      // back: it counts from now, else a source that went quiet would be
      // repeated for as long as the clock had been set back.
      if (it->second.lastUpdated > now) it->second.lastUpdated = now;
      if (it->second.lastUpdated > cutoff) {
        sample.Add(it->first, it->second.value, it->second.metricType);
        ++it;
      } else {
        it = metrics_.erase(it);
      }
    }
    return sample;
  }

  void Update(std::string_view name, uint8_t metric_type, double value) override {
    std::lock_guard lk(mu_);
    auto it = metrics_.find(name);
    if (it == metrics_.end()) it = metrics_.emplace(std::string(name), metricData{}).first;
    it->second.metricType = metric_type;
    it->second.value = value;
    // Read under the lock: two Updates of one name then keep the later time.
    it->second.lastUpdated = now_();
  }

 private:
  // now - timeout, held at the clock's ends: a timeout of years (or a
  // negative one) must not wrap into a cutoff on the wrong side of now.
  core::WallTime cutoffOf(core::WallTime now) const {
    const int64_t n = now.time_since_epoch().count();
    const int64_t t = timeout_.count();
    int64_t c;
    if (__builtin_sub_overflow(n, t, &c)) c = t > 0 ? INT64_MIN : INT64_MAX;
    return core::WallTime(core::Duration(c));
  }

  struct hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>()(s); }
  };

  std::mutex mu_;
  const uint64_t hostID_;
  const core::Duration timeout_;
  TimeProvider now_;
  std::unordered_map<std::string, metricData, hash, std::equal_to<>> metrics_;  // guarded by mu_
};

}  // namespace

std::shared_ptr<Pool> New(Config config) { return std::make_shared<pool>(std::move(config)); }

}  // namespace agents::metricpool
