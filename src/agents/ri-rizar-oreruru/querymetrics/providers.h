// providers.h: the id providers of the query metrics. pg_stat_statements rows
// name a statement only by a key (user, database and statement id, or the MD5
// of its text), a database and a role only by an oid; the providers turn those
// keys into the service's query id and verb, the database name and the role
// name, lazily: each runs one lookup task that answers requests one at a time,
// keeps the answers for later cycles and hands the caller a waiter, so that a
// cycle can ask for all of its keys first and wait for the answers afterwards.
//
//   auto qp = QueryIDProvider::New(db, catalogue, {.capacity = max_query_slots, .use_pk = true,
//                                                  .notify = offerToDigestQueue});
//   qp->StartCycle();                    // every cycle: budget 500, skipped 0
//   auto w = qp->IdAndVerb(key);         // never waits for the lookup
//   ...
//   auto r = w();                        // waits; a waiter may be read many times
//
// What is kept: answers, "not found" (no row, a null or empty text), a key that
// does not parse and the server's definite refusals; a statement's "no row"
// (its row left between the counter read and the lookup: a reset, an
// eviction) and a text the server could not convert to this database's
// encoding only for kNoRowRetry. Any other failure (lost connection,
// timeout, cancelled statement) answers the waiters of that moment and is
// then forgotten at the start of the next cycle, so the key is looked up
// again there, within that cycle's budget: one hiccup must not make a
// database's or a statement's metrics vanish until restart.
//
// All providers may share one handle with a single slot: a caller must not
// hold unfinished rows of that handle while it waits for an answer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "agents/ri-rizar-oreruru/snapshot/snapshot.h"
#include "agents/ri-rizar-oreruru/statements/selector.h"
#include "core/clock.h"
#include "core/result.h"
#include "sqlgate/sqlgate.h"

namespace agents::ri_rizar_oreruru::querymetrics {

// The new query-id lookups a cycle may start; the request queue holds as many.
inline constexpr int64_t kNewIDBudget = 500;
inline constexpr size_t kRequestChSize = 500;
// How long a cycle waits for the lookups of its new keys. A lookup reads the
// server's whole file of statement texts, so on a server with tens of
// thousands of long statements each one takes a large part of a second, and a
// cycle that waited for 500 of them would send nothing for minutes while new
// statements kept coming. A key still unanswered then (or refused because
// the lookup queue is full) is skipped for the cycle and taken up in a later
// one, once its answer is in.
inline constexpr core::Duration kLookupWait = std::chrono::seconds(2);
// Warm-up notify retries: 600 pauses of 100 ms, one minute in all.
inline constexpr int kWarmupWaitBudget = 600;
inline constexpr core::Duration kWarmupNotifyPause = std::chrono::milliseconds(100);

// Gives (id or name, error). Shareable: copies wait on the same answer, and a
// waiter may be read any number of times.
using Waiter = std::function<core::Result<std::string>()>;

struct IdVerb {
  std::string id;    // 16 lower-case hexadecimal digits
  std::string verb;  // may be empty
};
using IdVerbWaiter = std::function<core::Result<IdVerb>()>;

// (query id, digest text) -> accepted. The loop offers the digest to the
// digest queue and answers false only when that queue is full.
using NotifyFunc = std::function<bool(uint64_t id, const std::string& digest)>;
using SleepFunc = std::function<void(core::Duration)>;

class IDProvider {
 public:
  virtual ~IDProvider() = default;
  // Ends the lookup task; waiters of requests it never took get ErrClosed.
  // Idempotent; the destructor calls it.
  virtual void Close() = 0;
  virtual Waiter ID(const std::string& key) = 0;
  // The start of a query-metrics cycle: keys whose lookup failed for a passing
  // reason are forgotten, so this cycle asks for them again.
  virtual void StartCycle() = 0;
  // The key's stored answer is dropped (its object is gone from the server);
  // asking again looks it up anew. Providers bounded by their own list keep
  // theirs.
  virtual void Forget(const std::string& key) { (void)key; }
};

// A provider that also knows a statement's verb (the query-id provider).
class IdVerbProvider : public IDProvider {
 public:
  virtual IdVerbWaiter IdAndVerb(const std::string& key) = 0;
};

struct QueryIDProviderStats {
  int64_t uniqueUserDbQueries = 0;
  int64_t uniqueUserDbs = 0;
  int64_t uniqueUserQueries = 0;
  int64_t uniqueDbQueries = 0;
  int64_t uniqueUsers = 0;
  int64_t uniqueDbs = 0;
  int64_t uniqueQueries = 0;
  int64_t uniqueKtrids = 0;
  int64_t errors = 0;
  std::string mostCommonQID;
  int64_t mostCommonQIDCardinality = 0;
};

struct QueryIDProviderOptions {
  // `max-query-slots`: keys kept, evicted in the order they were first asked
  // for. Must be 1 or more.
  int64_t capacity = 20000;
  // Keys "userid,dbid,queryid" (statements read by PK), else the MD5 of the text.
  bool use_pk = true;
  NotifyFunc notify;  // none: every digest is accepted
  SleepFunc sleep;    // warm-up pauses; none: the real clock
  const core::Clock* clock = nullptr;  // ages of "no row" answers; none: the real clock
};

// A statement's "no row" answer this old is dropped at the start of a cycle,
// and the key looked up again when the cycle asks for it.
inline constexpr core::Duration kNoRowRetry = std::chrono::minutes(10);

// The statement texts the query provider runs, without the query prefix.
struct QueryIDTexts {
  std::string text_query;    // one nullable text for a key ($1..$3, or $1)
  std::string warmup_query;  // (key, text) rows; empty: no warm-up
};

struct WarmupCounts {
  int64_t fetched = 0, valid = 0, nodes = 0, notify_failures = 0;
};

class QueryIDProvider : public IdVerbProvider {
 public:
  // Takes the texts from the catalogue (types 3/4 and 6/7): an error of the
  // text type is returned unchanged; a missing warm-up text is logged and
  // skipped. Runs the warm-up on the calling task before it returns.
  static core::Result<std::unique_ptr<QueryIDProvider>> New(sqlgate::DB db,
                                                            statements::Catalogue& catalogue,
                                                            QueryIDProviderOptions options);
  // The same with the texts given (tests, tools).
  static core::Result<std::unique_ptr<QueryIDProvider>> NewWithTexts(sqlgate::DB db, QueryIDTexts texts,
                                                                     QueryIDProviderOptions options);
  ~QueryIDProvider() override;

  void Close() override;
  Waiter ID(const std::string& key) override;
  IdVerbWaiter IdAndVerb(const std::string& key) override;
  // Budget kNewIDBudget (or the given one), skipped 0, passing errors forgotten;
  // the cycle's waiters wait at most `wait` from now for a lookup's answer.
  void StartCycle() override { StartCycleWithBudget(kNewIDBudget); }
  void StartCycleWithBudget(int64_t budget, core::Duration wait = kLookupWait);
  // Requests refused in this cycle because the budget was spent or the lookup
  // queue was full (requests, not keys: a refused key asked for twice counts
  // twice), plus the keys whose lookup had not answered by the cycle's wait
  // limit (once each).
  int64_t Skipped() const;
  QueryIDProviderStats GetStats() const;
  // The counts of the warm-up that New ran.
  const WarmupCounts& Warmup() const { return warmup_; }
  // Lookups taken off the queue so far (tests and the tool).
  int64_t LookupsStarted() const;

  struct Impl;

 private:
  explicit QueryIDProvider(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  WarmupCounts warmup_;
};

// A database or role renamed keeps its oid: a name found this long ago is
// read again at the start of a cycle, so the metrics follow the new name
// instead of the old one for the rest of the run. One single-row lookup per
// key in that time.
inline constexpr core::Duration kNameRefresh = std::chrono::minutes(10);

// Database names by oid (pg_stat_database) and role names by oid (pg_roles).
// Every key is kept until the query metrics Forget it; a found name is read
// again after kNameRefresh (on `clock`; none: the real clock). `clearer`,
// when given, clears the statistics snapshot of the connection after each
// database lookup.
std::unique_ptr<IDProvider> NewDBIDProvider(sqlgate::DB db, snapshot::Clearer* clearer,
                                            const core::Clock* clock = nullptr);
std::unique_ptr<IDProvider> NewRoleIDProvider(sqlgate::DB db, const core::Clock* clock = nullptr);

}  // namespace agents::ri_rizar_oreruru::querymetrics
