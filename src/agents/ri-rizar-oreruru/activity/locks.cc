// locks.cc: the lock detector, its throttle and the lock metrics.
#include "agents/ri-rizar-oreruru/activity/locks.h"

#include "agents/ri-rizar-oreruru/statements/prefix.h"
#include "core/format.h"
#include "log/log.h"
#include "pq/error.h"

namespace agents::ri_rizar_oreruru::activity {
namespace {

// Replaces each occurrence in place. The search resumes after the inserted text, so a replacement
// that contains the pattern is not expanded again. The pattern must not be empty: it would match
// at every position and the loop would not end.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// Fills the first "%s" only and leaves other percent signs alone, as this is no printf; a template
// without the mark comes back unchanged.
std::string fill(const std::string& tmpl, std::string_view list) {
  std::string out = tmpl;
  if (size_t at = out.find("%s"); at != std::string::npos) out.replace(at, 2, list);
  return out;
}

}  // namespace

// Each result row is a backend that holds a lock and the number of distinct listed waiters asking
// for the same object. Only backends with an open transaction that are not waiting themselves
// qualify. pg_locks leaves the columns that don't apply to a lock type null, hence IS NOT DISTINCT
// FROM: a plain = would drop those pairs. The column names are settled here, while "%s" stays in
// the text for the waiters' process ids, filled in at each query.
std::string DirectBlockersQuery(std::string_view pid_column, std::string_view waiting_expr) {
  std::string q =
      "SELECT l2.pid, COUNT(DISTINCT l.pid) FROM pg_locks AS l JOIN pg_stat_activity AS a ON "
      "a.{pid}<>l.pid AND NOT a.{waiting} AND a.xact_start IS NOT NULL JOIN pg_locks AS l2 ON "
      "l2.pid=a.{pid} AND l2.locktype=l.locktype AND l2.granted AND l2.relation IS NOT DISTINCT FROM "
      "l.relation AND l2.database IS NOT DISTINCT FROM l.database AND l2.transactionid IS NOT DISTINCT "
      "FROM l.transactionid AND l2.virtualxid IS NOT DISTINCT FROM l.virtualxid AND l2.page IS NOT "
      "DISTINCT FROM l.page AND l2.classid IS NOT DISTINCT FROM l.classid AND l2.objid IS NOT DISTINCT "
      "FROM l.objid AND l2.objsubid IS NOT DISTINCT FROM l.objsubid WHERE NOT l.granted AND l.locktype "
      "IN ('advisory','object','relation','transactionid') AND l.pid IN (%s) GROUP BY l2.pid";
  replaceAll(q, "{pid}", pid_column);
  replaceAll(q, "{waiting}", waiting_expr);
  return q;
}

// LEAST caps what one lock row adds at 1000000 microseconds: a statement begun 5 s ago adds
// 1000000, one begun 0.2 s ago adds 200000. A backend adds its time once for each of its locks in
// the group. The WHERE also drops rows whose query_start is null.
std::string DirectLockMetricsQuery(std::string_view pid_column) {
  return "SELECT l.locktype, l.granted, COUNT(*) cnt, SUM(LEAST(EXTRACT(epoch FROM "
         "(now()-a.query_start))*1000000, 1000000)) tw FROM pg_locks l JOIN pg_stat_activity a ON "
         "l.pid = a." +
         std::string(pid_column) +
         " AND a.backend_start IS NOT NULL WHERE now() > a.query_start GROUP BY l.locktype, l.granted";
}

// counter_ is 0 outside overload. The first tick above the limit still passes, the next
// kThrottleTicks are refused, then one passes and the counter goes back to 2, not 0, so that the
// refusals go on without a second "too many" message.
bool LockThrottle::Allow(size_t n) {
  if (n == 0) {
    counter_ = 0;
    return true;
  }
  if (n <= kMaxLongWaiters) {
    // Above 1 means at least one tick was refused; a single overloaded tick that passed needs no
    // "resuming" message.
    if (counter_ > 1) {
      logging::Printf("resuming Lock Detector; currently %d <= %d long-running queries", n,
                      kMaxLongWaiters);
    }
    counter_ = 0;
    return true;
  }
  const int old = counter_++;
  if (old == 0) return true;
  if (old == 1) {
    logging::Printf("too many (%d > %d) long-running queries, throttling Lock Detector", n,
                    kMaxLongWaiters);
    return false;
  }
  if (old <= kThrottleTicks) return false;
  logging::Printf("resuming Lock Detector for a single tick, still in overload condition (%d > %d)", n,
                  kMaxLongWaiters);
  counter_ = 2;
  return true;
}

// Lists running and idle waiters alike, in ascending order. The ids are plain numbers, so they go
// into the SQL unquoted. An empty map gives an empty list, which IN () would not accept, so the
// caller returns before that.
std::string Locks::PidList(const std::map<uint64_t, bool>& long_waiters) {
  std::string list;
  for (const auto& [pid, running] : long_waiters) {
    if (!list.empty()) list += ',';
    list += std::to_string(pid);
  }
  return list;
}

// Charges both sides of a wait to statements. If backends 10 and 11 run statement A and wait for
// backend 12 running B, the blockers row (12, 2) gives B a .lock of 2 and A a .locked of 2.
void Locks::ChargeBlockers(const std::map<uint64_t, bool>& long_waiters,
                           const std::unordered_map<uint64_t, uint64_t>& backend_ids,
                           const std::vector<std::pair<uint64_t, uint64_t>>& blockers,
                           core::telemetry::Sample& s) {
  // Id 0 stands for a backend with no known statement; both sides skip it.
  auto idOf = [&](uint64_t pid) {
    auto it = backend_ids.find(pid);
    return it == backend_ids.end() ? uint64_t{0} : it->second;
  };
  std::map<uint64_t, int64_t> locked;
  for (const auto& [pid, running] : long_waiters) {
    // Idle-in-transaction waiters are in the query's pid list, but are not counted as locked
    // statements.
    if (!running) continue;
    if (uint64_t id = idOf(pid); id != 0) ++locked[id];
  }
  double lock_total = 0;
  for (const auto& [pid, count] : blockers) {
    if (pid == 0 || count == 0) continue;
    uint64_t id = idOf(pid);
    if (id == 0) continue;
    s.Add(core::Sprintf("%s%016x.lock", "pgsql.processlist.query.", id), static_cast<double>(count), 'g');
    // A waiter behind two blockers is in both their counts, so this total can exceed the number of
    // waiters.
    lock_total += static_cast<double>(count);
  }
  if (lock_total > 0) s.Add("pgsql.totals.processlist.query.lock", lock_total, 'g');
  double locked_total = 0;
  for (const auto& [id, n] : locked) {
    s.Add(core::Sprintf("%s%016x.locked", "pgsql.processlist.query.", id), static_cast<double>(n), 'g');
    locked_total += static_cast<double>(n);
  }
  if (locked_total > 0) s.Add("pgsql.totals.processlist.query.locked", locked_total, 'g');
}

// True means this tick's locks were dealt with, also when there was nothing to ask; false means
// the throttle refused or the query failed.
bool Locks::AddProcesslistLocks(const std::map<uint64_t, bool>& long_waiters,
                                const std::unordered_map<uint64_t, uint64_t>& backend_ids,
                                sqlgate::DB& db, core::telemetry::Sample& s) {
  // Asked before the empty check, so that a tick without waiters resets the throttle's counter.
  if (!throttle_.Allow(long_waiters.size())) return false;
  if (long_waiters.empty() || blockers_.empty()) return true;
  auto rows = db.Query(statements::QueryPrefix() + fill(blockers_, PidList(long_waiters)));
  if (!rows) {
    logging::Warnln("locks query failed:", rows.error().text());
    return false;
  }
  std::vector<std::pair<uint64_t, uint64_t>> blockers;
  while (rows->Next()) {
    uint64_t pid = 0, count = 0;
    if (!rows->Scan(&pid, &count).ok()) continue;
    blockers.emplace_back(pid, count);
  }
  // An error after some rows (the server failing mid-result, a lost
  // connection, a statement timeout) leaves the blockers incomplete: charged
  // as they are, they would read as the whole picture. It counts as a failed
  // query.
  if (auto st = rows->Err(); !st) {
    (void)rows->Close();
    logging::Warnln("locks query failed:", st.error().text());
    return false;
  }
  (void)rows->Close();
  ChargeBlockers(long_waiters, backend_ids, blockers, s);
  return true;
}

// A granted value other than "true" or "t" counts as awaited; a granted relation lock becomes
// pgsql.locks.relation.held.
void Locks::AddLockMetricRows(const std::vector<LockMetricRow>& rows, core::telemetry::Sample& s) {
  for (const auto& r : rows) {
    const std::string base = "pgsql.locks." + core::telemetry::ScrubMetricNameComponent(r.locktype) +
                             (r.granted == "true" || r.granted == "t" ? ".held" : ".awaited");
    s.Add(base + ".count", static_cast<double>(r.count), 'g');
    s.Add(base + ".wait_us", r.wait_us, 'g');
  }
}

void Locks::AddLockMetrics(sqlgate::DB& db, core::telemetry::Sample& s) {
  if (lock_metrics_.empty()) return;
  // Serves both a query that fails at once and a result that breaks off later. Clearing the
  // statement makes every later call return at the check above.
  auto failed = [this](const core::Error& e) {
    if (const auto* pe = e.As<pq::Error>()) {
      logging::Warnln("Lock Metrics query failed:", e.text(), pe->Code.str());
      // A missing column never comes back on this server: stop asking.
      if (pe->Code.Name() == "undefined_column") lock_metrics_.clear();
    } else {
      logging::Warnln("Lock Metrics query failed:", e.text());
    }
  };
  auto rows = db.Query(statements::QueryPrefix() + lock_metrics_);
  if (!rows) {
    failed(rows.error());
    return;
  }
  std::vector<LockMetricRow> read;
  while (rows->Next()) {
    LockMetricRow r;
    if (auto st = rows->Scan(&r.locktype, &r.granted, &r.count, &r.wait_us); !st) {
      logging::Warnln(st.error().text());
      break;
    }
    read.push_back(std::move(r));
  }
  // The result ended in an error (mid-result server error, lost connection,
  // statement timeout): the counts read so far are not the server's locks.
  // Like a failed query, it adds nothing.
  if (auto st = rows->Err(); !st) {
    (void)rows->Close();
    failed(st.error());
    return;
  }
  (void)rows->Close();
  AddLockMetricRows(read, s);
}

}  // namespace agents::ri_rizar_oreruru::activity
