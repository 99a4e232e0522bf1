// cycle.cc: one activity cycle's bookkeeping: the row steps, the state kept
// between cycles and the gauges of the sample. No I/O.
#include <algorithm>
#include <cmath>

#include "agents/ri-rizar-oreruru/activity/activity.h"
#include "core/ascii.h"
#include "core/digest/pgsql/pgsql.h"
#include "core/format.h"
#include "core/ident/ident.h"
#include "core/saturating.h"
#include "core/uuid/uuid.h"

namespace agents::ri_rizar_oreruru::activity {
namespace {

using namespace std::chrono_literals;

// A state's own floor: a backend seen in a state has been there a moment.
constexpr core::Duration kMinStateTime = 1000ns;

core::Duration sub(const sql::Time& a, const sql::Time& b) {
  return std::chrono::seconds(a.UnixSeconds() - b.UnixSeconds()) +
         std::chrono::nanoseconds(a.Nanosecond() - b.Nanosecond());
}

std::optional<std::string> opt(const sql::NullString& s) {
  return s.Valid ? std::optional(s.String) : std::nullopt;
}

double micros(core::Duration d) { return static_cast<double>(d.count()) / 1000.0; }

// The sums cover every backend, and idle ones count their whole idle time: a
// few thousand connections idle for weeks, or a few whose state changed while
// the server's clock still read 1970, pass the 292 years a sum in nanoseconds
// holds, so they stop at the largest duration.
void addTime(core::Duration& sum, core::Duration t) { sum = core::AddSaturating(sum, t); }

void addStat(std::map<std::string, PgStat>& m, const std::string& k, core::Duration t) {
  auto& st = m[k];
  st.count += 1;
  addTime(st.time, t);
}

// Whether a walsender's text is one of the replication protocol's commands
// rather than SQL. A walsender that serves a database also runs SQL, and that
// is a statement like a client's: a subscription's first copy of a table
// ("COPY ... TO STDOUT") can run for hours and holds back the server's
// cleanup as long.
bool isReplicationCommand(const std::string& q) {
  static constexpr std::string_view kCommands[] = {
      "start_replication", "identify_system", "base_backup", "create_replication_slot",
      "drop_replication_slot", "alter_replication_slot", "read_replication_slot",
      "timeline_history", "upload_manifest", "show"};
  std::string_view t = q;
  while (!t.empty() && core::IsAsciiSpace(t.front())) t.remove_prefix(1);
  size_t n = 0;
  while (n < t.size() && ((t[n] >= 'a' && t[n] <= 'z') || (t[n] >= 'A' && t[n] <= 'Z') || t[n] == '_')) ++n;
  const std::string_view word = t.substr(0, n);
  for (std::string_view c : kCommands) {
    if (core::EqualFoldAscii(word, c)) return true;
  }
  return false;
}

}  // namespace

bool IsParallelWorker(const sql::NullString& backend_type) {
  return backend_type.Valid && backend_type.String == "parallel worker";
}

bool IsWaiting(const sql::NullString& waiting) {
  if (!waiting.Valid) return false;
  const std::string& w = waiting.String;
  // The old boolean column (and helper functions that return it).
  if (w == "t" || w == "true") return true;
  if (w == "f" || w == "false") return false;
  // CONCAT(wait_event_type, '_', wait_event): a lock wait only.
  return w.starts_with("Lock_");
}

Cycle::Cycle(Options o)
    : o_(std::move(o)),
      autovacuum_id_(core::ident::IDFromString("autovacuum")),
      tracker_(o_.vacuum_thresholds, o_.host_id) {}

void Cycle::Begin() {
  states_.clear();
  users_.clear();
  queries_.clear();
  waits_.clear();
  long_waiters_.clear();
  seen_.clear();
  long_runners_.clear();
  autovacuum_tables_.clear();
  rows_ = 0;
  xacts_ = 0;
  max_auto_vacuum_ = max_manual_vacuum_ = core::Duration{0};
}

uint64_t Cycle::digestID(std::string_view text, std::string* digest) {
  buf_.assign(text);
  core::digest::DigestInto(buf_.data(), buf_.size(), core::digest::pgsql::DigestFlags(), {}, &dres_);
  digest->assign(dres_.digest);
  // A text with nothing to digest (the server cut it within its leading
  // comment, track_activity_query_size being shorter) names no statement:
  // the id of the empty digest would make every such one the same query.
  if (dres_.digest.empty()) return 0;
  return core::ident::IDFromString(dres_.digest);
}

void Cycle::queue(uint64_t id, std::string digest) {
  api_client::Query q;
  q.Id = id;
  q.Digest = std::move(digest);
  digests_.push_back(std::move(q));
}

void Cycle::longRunning(uint64_t key, uint64_t id, core::Duration in_state, const RowValues& r,
                        core::WallTime tick) {
  long_runners_.insert(key);
  if (!long_reported_.insert(key).second) return;  // one event per long statement
  const double secs = std::chrono::duration<double>(in_state).count();
  api_client::Event ev;
  ev.Type = kLongRunningType;
  ev.Level = "info";
  ev.Start = core::ts::FromTime(tick).Seconds();
  auto uuid = core::uuid::Rand();
  ev.UUID = uuid ? *uuid : std::string();
  ev.Host = o_.host_id;
  ev.Duration = secs;
  ev.Digest = id;
  ev.Metric = core::Sprintf("host.queries.q.%016x.time_us", id);
  std::string msg = core::Sprintf("Query %016x ", id);
  if (r.database.Valid && !r.database.String.empty()) msg += "on database '" + r.database.String + "' ";
  if (r.user.Valid && !r.user.String.empty()) msg += "from user '" + r.user.String + "' ";
  msg += core::Sprintf("has been running for %d seconds.", static_cast<int64_t>(std::llround(secs)));
  ev.Message = std::move(msg);
  events_.push_back(std::move(ev));
}

void Cycle::Row(const RowValues& r, core::WallTime tick) {
  static const std::string kEmpty;
  const std::string& q = r.query.Valid ? r.query.String : kEmpty;

  if (o_.cache_clients && o_.client_meta) {
    o_.client_meta->CacheActivityRow(opt(r.client_addr),
                                     r.client_port.Valid ? std::optional(r.client_port.Int64) : std::nullopt,
                                     opt(r.user), opt(r.database));
  }

  std::string state;
  bool inferred = false;
  if (r.state.Valid && !r.state.String.empty()) {
    state = r.state.String;
  } else if (q.starts_with("<IDLE> in transaction")) {
    state = "idle in transaction";
  } else if (q.starts_with("<IDLE>")) {
    state = "idle";
  } else {
    state = "null";
    inferred = true;
  }

  core::Duration in_state{0};
  if (!r.state_change.Valid || state == "disabled") {
    in_state = inferred ? kMinStateTime : core::Duration{0};
  } else {
    in_state = r.now.Valid ? sub(r.now.Time, r.state_change.Time) : core::Duration{0};
    if (in_state <= core::Duration{0}) in_state = kMinStateTime;
  }
  addStat(states_, state, in_state);

  if (r.user.Valid && !r.user.String.empty()) {
    std::string key = core::telemetry::ScrubMetricNameComponent(r.user.String);
    if (key.size() > kMaxUserKey) key.resize(kMaxUserKey);
    addStat(users_, key, in_state);
  }

  std::optional<uint64_t> key;
  if (backend_keys_ && r.pid.Valid && r.pid.Int64 > 0) {
    key = static_cast<uint64_t>(r.pid.Int64);
    seen_.insert(*key);
  }

  ++rows_;
  if (q.size() >= 6 && q.starts_with("<IDLE>")) return;
  // A parallel query runs once however many workers help it: counted per
  // worker, it would read as several running statements (each with its own
  // "Long Running Query" event), open transactions and lock waits. The worker
  // still counts as a backend in its state and for its user.
  if (IsParallelWorker(r.backend_type)) return;

  const bool waiting = IsWaiting(r.waiting);
  const bool active = state == "active" || inferred;
  // A walsender shows the replication command it has served since its
  // standby or subscriber connected (START_REPLICATION ...), active for days:
  // taken as a statement, it would be a "Long Running Query" at every start
  // of the agent and add the connection's whole age to the running time of
  // every second. SQL that a walsender runs for a database is a statement.
  const bool walsender = r.backend_type.Valid && r.backend_type.String == "walsender" && isReplicationCommand(q);
  const bool running = !walsender && !q.empty() && r.query_start.Valid &&
                       (active || (key && state == "idle in transaction"));
  const bool autovacuum = q.starts_with("autovacuum: ");
  // Running time on the server's clock: the agent's tick may be skewed.
  core::Duration run = r.now.Valid && r.query_start.Valid ? sub(r.now.Time, r.query_start.Time)
                                                          : core::Duration{0};
  // `now` is when the agent's own statement began, and the server takes its
  // activity snapshot after that: a statement that started in between (or
  // under a server clock set back) starts after `now`. It has run a moment,
  // not a negative time that would pull its query's total below zero.
  if (run < core::Duration{0}) run = kMinStateTime;

  if (running && active) {
    uint64_t id;
    if (autovacuum) {
      if (tracker_.Enabled()) {
        if (auto table = vacuum::AutovacuumTableKey(q)) autovacuum_tables_.insert(std::move(*table));
      }
      max_auto_vacuum_ = std::max(max_auto_vacuum_, run);
      id = autovacuum_id_;
    } else {
      if (core::AsciiLowerCopy(q.substr(0, 6)) == "vacuum") max_manual_vacuum_ = std::max(max_manual_vacuum_, run);
      std::string digest;
      id = digestID(q, &digest);
      if (id != 0) {
        queue(id, std::move(digest));
        if (key) {
          backend_ids_[*key] = id;
          if (waiting && in_state > 1s) long_waiters_[*key] = true;
          if (o_.long_running_threshold > core::Duration{0} && in_state > o_.long_running_threshold) {
            longRunning(*key, id, in_state, r, tick);
          }
        }
      } else if (key) {
        // No statement to name, but a backend waiting all the same. The
        // statement it ran before is over: its locks, held or awaited, are
        // no query's now, not that one's.
        backend_ids_.erase(*key);
        if (waiting && in_state > 1s) long_waiters_[*key] = true;
      }
    }
    auto& st = queries_[id];
    st.count += 1;
    addTime(st.time, run);
  } else if (running && key && state == "idle in transaction" && !autovacuum) {
    std::string digest;
    uint64_t id = digestID(q, &digest);
    if (id != 0) {
      auto it = backend_ids_.find(*key);
      if (it == backend_ids_.end() || it->second != id) {
        backend_ids_[*key] = id;
        queue(id, std::move(digest));
        core::Duration t = kMinStateTime;
        if (r.state_change.Valid) {
          core::Duration d = sub(r.state_change.Time, r.query_start.Time);
          if (d > core::Duration{0} && d < 1s) t = d;
        }
        auto& st = queries_[id];
        st.count += 1;
        addTime(st.time, t);
      }
    } else {
      backend_ids_.erase(*key);  // as for a running statement of no query
    }
    if (waiting && in_state > 1s) long_waiters_[*key] = false;
  }

  if (waiting) {
    const std::string& w = r.waiting.String;
    ++waits_[w.size() > 1 && w.find('_') != std::string::npos ? w : kEmpty];
  }
  if (r.xact_start.Valid) ++xacts_;
}

void Cycle::Housekeep(core::WallTime tick, core::SteadyTime steady) {
  std::erase_if(backend_ids_, [&](const auto& kv) { return !seen_.contains(kv.first); });
  std::erase_if(long_reported_, [&](uint64_t k) { return !long_runners_.contains(k); });
  for (auto& ev : tracker_.Advance(tick, steady, autovacuum_tables_)) events_.push_back(std::move(ev));
}

void Cycle::AddHead(core::telemetry::Sample& s) const {
  double active = 0, idle = 0;
  for (const auto& [k, running] : long_waiters_) (running ? active : idle) += 1;
  s.Add("pgsql.processlist.rows.total.count", static_cast<double>(rows_), 'g');
  s.Add("pgsql.processlist.waiting_queries.active.count", active, 'g');
  s.Add("pgsql.processlist.waiting_queries.idle.count", idle, 'g');
}

std::optional<double> Cycle::AddTail(core::telemetry::Sample& s) const {
  std::optional<double> active;
  PgStat total;
  for (const auto& [state, st] : states_) {
    total.count += st.count;
    addTime(total.time, st.time);
    std::string c = core::telemetry::ScrubMetricNameComponent(state);
    if (c.empty()) continue;
    s.Add("pgsql.processlist.state." + c + ".count", st.count, 'g');
    s.Add("pgsql.processlist.state." + c + ".time_us", micros(st.time), 'g');
    if (c == "active") active = st.count;
  }
  s.Add("pgsql.totals.processlist.state.count", total.count, 'g');
  s.Add("pgsql.totals.processlist.state.time_us", micros(total.time), 'g');

  total = {};
  for (const auto& [user, st] : users_) {
    total.count += st.count;
    addTime(total.time, st.time);
    // A role whose name has nothing the scrubbing keeps ("数据", "...") has
    // an empty key: under it every such role would share the one name
    // "pgsql.processlist.users..count", whose empty component is no name of
    // anyone's. Like a state with an empty text, it counts in the totals only.
    if (user.empty()) continue;
    s.Add("pgsql.processlist.users." + user + ".count", st.count, 'g');
    s.Add("pgsql.processlist.users." + user + ".time_us", micros(st.time), 'g');
  }
  s.Add("pgsql.totals.processlist.users.count", total.count, 'g');
  s.Add("pgsql.totals.processlist.users.time_us", micros(total.time), 'g');

  total = {};
  for (const auto& [id, st] : queries_) {
    total.count += st.count;
    addTime(total.time, st.time);
    // Running statements without an id count in the totals only.
    if (id == 0) continue;
    s.Add(core::Sprintf("pgsql.processlist.query.%016x.count", id), st.count, 'g');
    s.Add(core::Sprintf("pgsql.processlist.query.%016x.time_us", id), micros(st.time), 'g');
  }
  s.Add("pgsql.totals.processlist.query.count", total.count, 'g');
  s.Add("pgsql.totals.processlist.query.time_us", micros(total.time), 'g');

  s.Add("pgsql.status.xact_active", static_cast<double>(xacts_), 'g');
  int64_t waiting = 0;
  for (const auto& [w, n] : waits_) {
    waiting += n;
    if (w.empty()) continue;
    s.Add("pgsql.status.xact_waiting." + core::telemetry::ScrubMetricNameComponent(w),
          static_cast<double>(n), 'g');
  }
  if (waiting > 0) s.Add("pgsql.status.xact_waiting", static_cast<double>(waiting), 'g');

  s.Add("pgsql.status.max_running_auto_vacuum.time_us", micros(max_auto_vacuum_), 'g');
  s.Add("pgsql.status.max_running_manual_vacuum.time_us", micros(max_manual_vacuum_), 'g');
  s.Add("pgsql.status.max_running_vacuum.time_us", micros(std::max(max_auto_vacuum_, max_manual_vacuum_)),
        'g');
  return active;
}

}  // namespace agents::ri_rizar_oreruru::activity
