// locks.h: the lock detector and the lock metrics of the activity poller.
// The detector charges blocking and blocked backends to query ids (".lock"
// and ".locked"); the lock metrics count the server's locks per type, held or
// awaited. Both run in the activity poller's task.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/telemetry/telemetry.h"
#include "sqlgate/sqlgate.h"

namespace agents::ri_rizar_oreruru::activity {

// Above this many long waiters the blockers query (whose cost grows with
// them) runs only once in kThrottleTicks ticks.
inline constexpr size_t kMaxLongWaiters = 100;
inline constexpr int kThrottleTicks = 66;

// The statements, without the query prefix (added when run); `waiting_expr`
// is the poller's waiting test.
std::string DirectBlockersQuery(std::string_view pid_column, std::string_view waiting_expr);
std::string DirectLockMetricsQuery(std::string_view pid_column);
inline constexpr char kHelperBlockersQuery[] = "SELECT c1,c2 FROM quorvantide.get_blockers('{%s}'::INT[])";
inline constexpr char kHelperLockMetricsQuery[] =
    "SELECT c1 AS locktype, c2 AS granted, c3 AS cnt, c4 AS tw FROM quorvantide.get_lockmetrics_v2()";

// lockDetectorThrottle: whether the detector runs this tick for n long
// waiters (the INFO lines included).
class LockThrottle {
 public:
  bool Allow(size_t n);
  int Counter() const { return counter_; }

 private:
  int counter_ = 0;
};

struct LockMetricRow {
  std::string locktype;
  std::string granted;
  int64_t count = 0;
  double wait_us = 0;
};

// The detector's and the lock metrics' queries and their per-tick steps.
class Locks {
 public:
  // Templates with one "%s" for the process-id list; empty: off.
  void SetBlockersQuery(std::string q) { blockers_ = std::move(q); }
  void SetLockMetricsQuery(std::string q) { lock_metrics_ = std::move(q); }
  bool HasBlockers() const { return !blockers_.empty(); }
  bool HasLockMetrics() const { return !lock_metrics_.empty(); }
  const std::string& BlockersQuery() const { return blockers_; }
  const std::string& LockMetricsQuery() const { return lock_metrics_; }

  // addProcesslistLocks: true when the lock metrics may run this tick.
  bool AddProcesslistLocks(const std::map<uint64_t, bool>& long_waiters,
                           const std::unordered_map<uint64_t, uint64_t>& backend_ids, sqlgate::DB& db,
                           core::telemetry::Sample& s);
  // The lock metrics step.
  void AddLockMetrics(sqlgate::DB& db, core::telemetry::Sample& s);

  // The I/O-free halves, for tests.
  static std::string PidList(const std::map<uint64_t, bool>& long_waiters);
  static void ChargeBlockers(const std::map<uint64_t, bool>& long_waiters,
                             const std::unordered_map<uint64_t, uint64_t>& backend_ids,
                             const std::vector<std::pair<uint64_t, uint64_t>>& blockers,
                             core::telemetry::Sample& s);
  static void AddLockMetricRows(const std::vector<LockMetricRow>& rows, core::telemetry::Sample& s);

  LockThrottle& Throttle() { return throttle_; }

 private:
  std::string blockers_;
  std::string lock_metrics_;
  LockThrottle throttle_;
};

}  // namespace agents::ri_rizar_oreruru::activity
