// frame.h: what every aggregator sender shares: its settings, the
// sent-metrics counter added to each sample, the write counters and the
// ten-minute statistics line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/chan.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/polytick/polytick.h"
#include "core/telemetry/telemetry.h"
#include "log/stdlogger.h"

namespace core::aggregator {

using core::telemetry::Sample;

// Every statistics line covers this long.
inline constexpr Duration kStatsPeriod = std::chrono::minutes(10);

// Where a sender's time and ticks come from. Empty fields take the real
// clock and real tickers; tests pass a fake clock and manual tick queues.
struct SenderEnv {
  Clock* clock = nullptr;
  // The packet sender's pacing ticks (default: every kPacingPeriod from a
  // random phase).
  std::optional<Chan<WallTime>> pacing_ticks;
  // The statistics ticks (default: every kStatsPeriod).
  std::optional<Chan<WallTime>> stats_ticks;
};

// "agents.NAME.metrics_sent.count" with the agent name scrubbed as one
// metric-name component.
std::string CounterName(std::string_view agent_name);

// Adds the counter point (type 'c', the number of points before it) to a
// sample that has points, when the counter name is not empty. A point of
// that name already there is replaced.
void AddCounter(Sample& s, const std::string& counter_name);

// The write counters of one statistics period.
class Stats {
 public:
  // Observations given to writes.
  void CountMetrics(int64_t n) { cnt_metrics_ += n; }
  // A write of `bytes` bytes was tried.
  void CountWrite(int64_t bytes) {
    cnt_bytes_ += bytes;
    ++cnt_writes_;
  }
  void Failed(Error err) {
    ++cnt_write_errors_;
    last_error_ = std::move(err);
  }
  // A problem that is no failed write (a point that cannot be encoded).
  void SetLastError(Error err) { last_error_ = std::move(err); }

  // "NAME(ADDR): cntMetrics=..  cntBytes=..  cntWrites=..  cntWriteErrors=..
  // (last error: ...)", with " (exiting)" after the parenthesis when exiting.
  std::string Line(std::string_view sender, std::string_view addr, bool exiting) const;
  // Zeroes the counters and forgets the last error.
  void Reset() { *this = Stats(); }

  int64_t Metrics() const { return cnt_metrics_; }
  int64_t Bytes() const { return cnt_bytes_; }
  int64_t Writes() const { return cnt_writes_; }
  int64_t WriteErrors() const { return cnt_write_errors_; }
  const std::optional<Error>& LastError() const { return last_error_; }

 private:
  int64_t cnt_metrics_ = 0;
  int64_t cnt_bytes_ = 0;
  int64_t cnt_writes_ = 0;
  int64_t cnt_write_errors_ = 0;
  std::optional<Error> last_error_;
};

// The statistics ticks of a sender: the environment's, or a ticker of
// kStatsPeriod owned (and stopped) by this object.
struct StatsTicks {
  explicit StatsTicks(const SenderEnv& env);
  ~StatsTicks();
  StatsTicks(const StatsTicks&) = delete;
  StatsTicks& operator=(const StatsTicks&) = delete;
  std::optional<polytick::Ticker> ticker;
  std::optional<polytick::Subscriber> sub;
  Chan<WallTime> ch;
};

// A sender's optional exit queue and logger. The exit value 1 is sent only
// when the sender ends because the metrics queue was closed: a sender that
// panicked leaves the one-slot queue empty, so the restarted sender never
// blocks on it and shut-down waits for the sender that flushed last.
void SendExit(std::optional<Chan<int>> exit);

}  // namespace core::aggregator
