// explain.h: the sample hand-off and the EXPLAIN worker. Every query sample
// the agent uploads passes through here when EXPLAINs are on: the hand-off
// decides whether a sample can be explained and offers it (never waiting) to
// the worker, which runs "EXPLAIN (VERBOSE, FORMAT JSON)" on a connection of
// its own to the sample's database, attaches the plan or the server's error,
// sends the plan's no-index metrics and passes the sample on.
//
// Start-up wiring (the task "handleSamples", under the panic-tolerant runner):
//   explain::Explainer explainer(statements::QueryPrefix());   // one per process (main)
//   core::Chan<explain::Creds> creds(0);             // explainCredsChCopy
//   core::Chan<explain::SamplePtr> explained(explain::kExplainedCapacity);
//   explain::Worker w{.connect = [](const explain::Creds& c) {
//                       return driver::GetDB(c, /*quiet=*/true, /*read_only=*/true); },
//                     .explainer = &explainer, .clearer = &clearer, .feature = feature,
//                     .host_id = qa.host_id, .redact = ...};
//   explain::HandleSamples({.creds = creds, .samples = q.samples, .explained = explained,
//                           .metrics = q.metrics, .events = q.events,
//                           .max_sample_slots = qa.max_sample_slots, .worker = w});
//   explained.Close(); ... close handleSamplesExited
// The creds feeder sends the final connection settings on `creds` for the
// life of the process, or start-up closes `creds` when EXPLAINs are refused.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agents/features/features.h"
#include "agents/ri-rizar-oreruru/explain/plan.h"
#include "agents/ri-rizar-oreruru/snapshot/snapshot.h"
#include "api-client/event_records.h"
#include "core/chan.h"
#include "core/clock.h"
#include "core/result.h"
#include "core/stats/sketch/lastseen32p/lastseen32p.h"
#include "core/stats/sketch/set/set.h"
#include "core/telemetry/telemetry.h"
#include "pq/error.h"
#include "sqlgate/sqlgate.h"

namespace agents::ri_rizar_oreruru::explain {

// The connection settings the connect loop settled on ("db" names the database).
using Creds = std::map<std::string, std::string>;
// A sample belongs to whoever holds it; queues move it along.
using SamplePtr = std::unique_ptr<api_client::QuerySample>;

inline constexpr size_t kExplainQueueCapacity = 5;
inline constexpr size_t kExplainedCapacity = 256;
// Keys of failed connections and failed statements, remembered for an hour.
inline constexpr int64_t kBlacklistCapacity = 2000;
inline constexpr uint32_t kBlacklistSeconds = 3600;
// Snapshot clearing and DISCARD PLANS run at most this often per connection.
inline constexpr uint32_t kHousekeepingSeconds = 10;
// The worker's connection is closed after this long without a sample: it is
// a session in an application's database, and DROP DATABASE fails ("being
// accessed by other users") when another session is still there after the
// server's own wait of 5 seconds. Test runners drop their database right after
// its last statement, whose sample is explained a second later: the session
// must be gone well within that wait, with room for a late tick.
inline constexpr core::Duration kIdleClose = std::chrono::seconds(2);
// How long an EXPLAIN waits for a lock on one of its relations. Planning locks
// them one after the other and keeps each to the end of the transaction, and
// only an application's DDL (or a lock it takes by hand) makes a planner wait
// at all; while the EXPLAIN waited, the relations it already holds would queue
// the application's next DDL on them, and every query behind that DDL. So the
// EXPLAIN gives way almost at once instead of for the whole statement timeout.
inline constexpr int kExplainLockTimeoutMs = 100;

// "blacklisted database or query": the statement failed within the hour.
const core::Error& ErrBlacklisted();
// "postgres server does not support EXPLAIN (VERBOSE, FORMAT JSON)": a syntax
// error in the EXPLAIN itself (RefusesExplainItself) before any EXPLAIN of
// the process succeeded.
const core::Error& ErrExplainUnsupported();
// "connection to the database failed": the EXPLAIN's connection was lost or
// could not be opened again before the EXPLAIN was sent (no answer, a session
// the server ended or refused to start, a connection failure it reported).
// The statement was not judged, so nothing is held against it; the error's
// text is the failure's. The same failure in answer to the EXPLAIN itself is
// the statement's.
const core::Error& ErrConnectionFailed();

// "plan over the size limit": the EXPLAIN's answer is larger than
// kMaxPlanBytes. The statement is not explained again within the hour: its
// plan would be as large.
const core::Error& ErrPlanTooLarge();

// On a superuser's connection, a sample whose role is not known (empty, or
// the sniffer's "unknown_user") is not explained: its functions would run with a superuser's rights. The
// statement is not tried again within the hour.
const core::Error& ErrUnknownRole();

// What goes between the query prefix and the sampled text.
inline constexpr std::string_view kExplainWords = "EXPLAIN (VERBOSE, FORMAT JSON) ";

// Whether a server error means the server cannot parse the EXPLAIN itself,
// the first `own_chars` characters of the statement (the query prefix and
// kExplainWords, ASCII both): a syntax error (42601) whose position (the
// server's 1-based character count) falls within them. A syntax error in the
// sampled text (a client's own failed statement, or a text the server's
// track_activity_query_size cut where the agent could not tell) points past
// them, and so does no position at all (the refusal of several commands in a
// prepared statement, from the protocol layer): those cost only that
// statement, never the EXPLAINs of the whole run.
bool RefusesExplainItself(const pq::Error& e, size_t own_chars);

// The state that outlives runs of the worker: the blacklist and whether an
// EXPLAIN ever succeeded. One per process, used by one worker at a time.
class Explainer {
 public:
  explicit Explainer(std::string query_prefix);

  struct Outcome {
    std::string plan;  // the plan document, on success
    PlanInsights insights;
    std::optional<api_client::ExplainError> explain_error;  // a server's refusal
    core::Status status;                                    // ok on success
  };

  // Explains one statement on db. The EXPLAIN goes out as a prepared statement
  // without parameters, which the server limits to one command: text that
  // holds several commands is refused (42601) instead of being run. It runs
  // in a read-only transaction that is rolled back, so that nothing the
  // server runs while planning outlives it. On a superuser's connection it
  // plans as `user`, the role that ran the statement, and a statement whose
  // role is not known is not explained there. `now`: Unix seconds, for the
  // blacklist.
  Outcome ExplainQuery(sqlgate::DB& db, uint64_t query_id, std::string_view text,
                       std::string_view database, std::string_view user, bool redact, uint32_t now);

  // Blacklist keys: the database's, and the statement's in that database.
  static uint64_t DatabaseKey(std::string_view database);
  static uint64_t StatementKey(uint64_t query_id, std::string_view database);
  // Blocked while definitely recorded within the last kBlacklistSeconds.
  bool Blocked(uint64_t key, uint32_t now) const;
  void Record(uint64_t key, uint32_t now);

  bool Succeeded() const { return succeeded_.load(); }
  const std::string& QueryPrefix() const { return prefix_; }

 private:
  // The EXPLAIN's read-only transaction, its lock waits bounded where the
  // server knows the setting.
  core::Result<sqlgate::Tx> begin(sqlgate::DB& db);
  // On a superuser's connection, the transaction's role becomes `user`.
  core::Status planAs(sqlgate::Tx& tx, std::string_view user);

  std::string prefix_;
  std::unique_ptr<core::stats::sketch::lastseen32p::Sketch> blacklist_;
  std::atomic<bool> succeeded_{false};
  // The server refused the lock bound (it has no lock_timeout: before 9.3).
  std::atomic<bool> lock_bound_refused_{false};
  // Whether the session of connection superuser_conn_ (sql::Tx::ConnID; 0:
  // none asked yet) is a superuser's. Used by the worker only, as the
  // blacklist is.
  uint64_t superuser_conn_ = 0;
  bool superuser_ = false;
};

// Whether a sample's statement may be explained, decided once per query id.
// Owned by the hand-off; made fresh for every run of it.
class Explainability {
 public:
  explicit Explainability(int64_t capacity);
  // Id 0 never; a known id from the sketches; else: the digest (not cut) is
  // one statement (no ';') with the verb select, insert, update, delete or
  // with, and the text holds no '$' (no parameters, no dollar quoting).
  bool CanExplain(std::string_view text, uint64_t query_id);

 private:
  std::unique_ptr<core::stats::sketch::set::Sketch> explainable_;
  std::unique_ptr<core::stats::sketch::set::Sketch> unexplainable_;
};

// What the worker needs besides its queues.
struct Worker {
  // Opens a read-only, quiet handle for the settings (getDB).
  std::function<core::Result<sqlgate::DB>(const Creds&)> connect;
  Explainer* explainer = nullptr;
  snapshot::Clearer* clearer = nullptr;             // none: no snapshot clearing
  std::shared_ptr<features::Feature> feature;       // "Explain Query Samples"; may be null
  uint64_t host_id = 0;
  // Whether plans must be redacted, asked per sample: (disable-sampling-text
  // and not SamplingRuntimeEnabled) or a non-empty query-comment-pattern.
  std::function<bool()> redact;
  const core::Clock* clock = &core::RealClock();
  core::Duration idle_close = kIdleClose;
};

struct Queues {
  core::Chan<Creds> creds;        // explainCredsChCopy
  core::Chan<SamplePtr> samples;  // in
  core::Chan<SamplePtr> explained;  // out, to the uploader
  core::Chan<core::telemetry::Sample> metrics;
  std::optional<core::Chan<api_client::Event>> events;
};

// The hand-off: drains `samples` until it is closed, then closes the explain
// queue and `creds` (settings never sent must not keep the worker waiting),
// waits for the worker and returns (the caller closes `explained`).
void HandleSamples(Queues q, int64_t max_sample_slots, const Worker& worker);

// The worker: waits for the settings, then explains what arrives on `queue`
// until it is closed. Every sample is passed on to q.explained. Returns when
// `queue` is closed (closing nothing itself).
void ExplainSamples(Queues q, core::Chan<SamplePtr> queue, const Worker& worker);

}  // namespace agents::ri_rizar_oreruru::explain
