// loop.cc: the query-metrics loop: set-up (statement choice, providers,
// dimensions), then one cycle per tick.
#include "agents/ri-rizar-oreruru/querymetrics/loop.h"

#include <charconv>
#include <thread>

#include "agents/action/action.h"
#include "agents/common/errlogger.h"
#include "agents/common/retry.h"
#include "agents/ri-rizar-oreruru/querymetrics/dimension.h"
#include "agents/ri-rizar-oreruru/statements/prefix.h"
#include "agents/ri-rizar-oreruru/statements/types.h"
#include "agents/sys/explogger/explogger.h"
#include "core/finally.h"
#include "core/format.h"
#include "ewma/ewma.h"
#include "log/log.h"

namespace agents::ri_rizar_oreruru::querymetrics {

namespace {

using core::telemetry::kGauge;
using core::telemetry::Sample;
using statements::StatementType;

constexpr char kGaugePrefix[] = "agents.qv_pgsql_metrics.";

struct TagEntry {
  std::string key, userid, datid;
};

// What one run of the loop set up and keeps.
struct Setup {
  std::string sql;
  bool use_pk = false;  // keys are "userid,dbid,queryid": one row each
  std::unique_ptr<QueryIDProvider> queries;
  std::unique_ptr<IDProvider> dbs;
  std::unique_ptr<IDProvider> roles;
  // The digests the provider could not hand to the digest queue, and those
  // the queue forgot: the provider announces each only once.
  std::shared_ptr<OwedDigests> owed;
  std::unique_ptr<ForgetSubscription> forgotten;
  ~Setup() {
    // Role names, database names, then query ids, also when a panic unwinds.
    if (roles) roles->Close();
    if (dbs) dbs->Close();
    if (queries) queries->Close();
  }
};

enum class SetupOutcome { kOk, kRetry, kEnd };

// Tells the set-up's failures: the first at once, one that goes on with
// growing pauses (2, 4, ... up to 1024 s between lines), a changed one at
// once. Told at every try, a server that stayed away for hours (the start
// check could not run, so the loop started) wrote a WARN line a minute.
class SetupTeller {
 public:
  explicit SetupTeller(const core::Clock& clock)
      : clock_(clock), told_(kSetupBackoffMax, sys::explogger::WarnTextLogger()) {}
  void Fail(const std::string& what, const core::Error& err) {
    told_.Error(clock_.Now(), common::ErrorCode(err), err.WrapAs(what + " " + err.text()));
  }

 private:
  const core::Clock& clock_;
  sys::explogger::ExpLoggerByCode told_;
};

SetupOutcome setUp(LoopParams& p, Setup& s, SetupTeller& told) {
  std::string word(String(p.optimization));
  core::Result<std::string> text = core::Error("no catalogue");
  bool use_pk = false;
  if (p.optimization == OptimizationType::kBoth) {
    text = p.catalogue->ServerQuery(p.db, StatementType::kGroupedStatementsByMD5);
  } else {
    text = p.catalogue->ServerQuery(p.db, StatementType::kStatementsByPK);
    use_pk = text.ok();
    if (!text && text.error().Is(statements::ErrDatabaseVersionNotSupported())) {
      text = p.catalogue->ServerQuery(p.db, StatementType::kStatementsByMD5);
    }
  }
  if (!text) {
    told.Fail(core::Sprintf("unable to build statements query [%s]:", word), text.error());
    p.checkin->Error("");
    // "Not supported" is the server's lasting answer; anything else may pass.
    return text.error().Is(statements::ErrDatabaseVersionNotSupported()) ? SetupOutcome::kEnd
                                                                         : SetupOutcome::kRetry;
  }
  s.sql = statements::QueryPrefix() + *text;
  s.use_pk = use_pk;
  if (p.digests) {
    s.owed = std::make_shared<OwedDigests>(static_cast<size_t>(p.max_query_slots));
    s.forgotten = std::make_unique<ForgetSubscription>(p.digests, s.owed);
  }
  auto qp = QueryIDProvider::New(p.db, *p.catalogue,
                                 {.capacity = p.max_query_slots, .use_pk = use_pk,
                                  .notify = DigestQueueNotify(p.digests, s.owed), .sleep = p.sleep});
  if (!qp) {
    told.Fail("unable to create id provider:", qp.error());
    p.checkin->Error("");
    return qp.error().Is(statements::ErrDatabaseVersionNotSupported()) ? SetupOutcome::kEnd
                                                                       : SetupOutcome::kRetry;
  }
  s.queries = std::move(*qp);
  s.dbs = NewDBIDProvider(p.db, p.clearer, p.clock);
  s.roles = NewRoleIDProvider(p.db, p.clock);
  return SetupOutcome::kOk;
}

// Waits out the retry pause, reading (and dropping) ticks; false when the
// ticks closed first.
bool waitRetry(LoopParams& p) {
  auto deadline = std::chrono::steady_clock::now() + p.setup_retry;
  for (;;) {
    core::WallTime t;
    switch (p.ticks.ReceiveUntil(deadline, &t)) {
      case core::RecvStatus::kClosed: return false;
      case core::RecvStatus::kTimeout: return true;
      default: break;
    }
  }
}

class Loop {
 public:
  Loop(LoopParams& p, Setup& s)
      : p_(p), s_(s),
        user_("User", s.roles.get(), p.optimization, UserPrefixFuncFactory()),
        query_("Query", s.queries.get(), p.optimization, QueryPrefixFuncFactory()),
        db_("Database", s.dbs.get(), p.optimization, DbPrefixFuncFactory(p.digest_metrics)),
        row_(NewStmtSummary(p.optimization)) {
    query_.SetTrackerLimit(p.max_query_slots);
    query_.TrackSummary(TotalPrefixFuncFactory());
    // A user's or database's rates derive from the sum of its rows, and a row
    // evicted from pg_stat_statements (or made again with fewer calls) lowers
    // that sum: on a server whose statements churn, the whole user or
    // database would read as reset, its activity of the second lost. Keyed by
    // row, the statements tell which rows left, and by how much, so their
    // part comes out of the sums first: a row that left counts 0 once, as it
    // does for its statement, and the other rows keep their change.
    if (s.use_pk) {
      query_.OnGone([this](const std::string& key, const StmtParsedSummary& part) {
        auto comma = key.find(',');
        if (comma == std::string::npos) return;
        auto second = key.find(',', comma + 1);
        if (second == std::string::npos) return;
        user_.Discount(key.substr(0, comma), part);
        db_.Discount(key.substr(comma + 1, second - comma - 1), part);
      });
    }
    dests_.emplace_back(&key_);
    for (auto& d : row_->QueryParams()) dests_.push_back(d);
    holders_.reserve(kHolderRoom);
  }

  void Cycle();

 private:
  core::ts::Ts now() const { return core::ts::Now(*p_.clock); }
  void sleep(core::Duration d) {
    if (p_.sleep) {
      p_.sleep(d);
    } else {
      std::this_thread::sleep_for(d);
    }
  }
  bool tagPass(core::ts::Ts cycle_ts, const std::vector<TagEntry>& tags);
  void offerTag(uint64_t id, const char* key, const std::string& name);

  LoopParams& p_;
  Setup& s_;
  Dimension user_, query_, db_;
  std::unique_ptr<StmtSummary> row_;
  std::string key_;
  std::vector<sql::Dest> dests_;
  size_t width_ = kExpectedColumns;
  size_t columns_seen_ = 0;
  RunTimeGuard guard_;
  // A read the server refuses for as long as a setting stands (the library
  // taken out of shared_preload_libraries, the view's rights revoked) fails
  // every tick: warned about once, and again once a read went through.
  common::CurrentError query_errs_ =
      common::ErrLogger("pg_stat_statements query failed:", core::Duration(0), /*sticky=*/false);
  core::ts::Ts last_cycle_ts_;  // the second of the last cycle that derived rates
  int64_t unaffected_ = 0;      // the statements' untouched keys in that cycle
  std::vector<SpecimenHolder> holders_;       // statements, then databases
  std::vector<SpecimenHolder> user_holders_;
};

void Loop::Cycle() {
  auto cycle_ts = now();
  if (s_.owed) {
    s_.owed->OfferTo(*p_.digests);
    if (auto dropped = s_.owed->TakeDropped(); dropped > 0) {
      logging::Warnf("GetQueryMetrics: %d digests dropped while the digest queue could not take them", dropped);
    }
  }
  if (p_.clearer != nullptr) (void)p_.clearer->Clear(p_.db);

  auto timer = action::Start("Query pg_stat_statements", std::chrono::seconds(4), core::Duration(0));
  auto rows = p_.db.Query(s_.sql);
  auto run_time = timer.Done();
  // The processing time is measured on the steady clock, as the query's is:
  // a wall clock stepped meanwhile would send the step as a negative or
  // hours-long time.
  const core::SteadyTime finished = p_.clock->Steady();
  if (!rows) {
    query_errs_.Update(rows.error());
    p_.checkin->Error("");
    return;
  }
  query_errs_.Update(std::nullopt);
  double run_ns = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(run_time).count());
  if (guard_.Add(run_time)) {
    logging::Warnf("temporarily disabling pg_stat_statements: runtime = %.3fms > %.3fms",
                   guard_.AverageNs() / 1e6, kBackoffThresholdNs / 1e6);
    (void)rows->Close();
    p_.checkin->Error("");
    // Sleeping on the task: the one-slot subscription keeps at most one tick.
    sleep(p_.backoff_sleep);
    guard_.Reset();
    logging::Println("Resuming pg_stat_statements");
    return;
  }
  if (columns_seen_ == 0) {
    auto cols = rows->Columns();
    if (!cols || cols->empty()) {
      (void)rows->Close();
      logging::Warnln("pg_stat_statements get columns failed:",
                      cols ? std::string("no columns") : cols.error().text());
      p_.checkin->Error("");
      return;
    }
    if (cols->size() < kExpectedColumns) {
      logging::Printf("GetQueryMetrics: Query returned %d columns instead of expected %d, truncating to match.",
                      cols->size(), kExpectedColumns);
      width_ = cols->size();
    }
    columns_seen_ = cols->size();
  }

  s_.queries->StartCycle();
  s_.dbs->StartCycle();
  s_.roles->StartCycle();
  user_.StartAggregation(cycle_ts);
  query_.StartAggregation(cycle_ts);
  db_.StartAggregation(cycle_ts);

  int64_t row_count = 0;
  std::vector<TagEntry> tags;
  std::optional<core::Error> scan_err;
  std::span<const sql::Dest> dests(dests_.data(), std::min(width_, dests_.size()));
  while (rows->Next()) {
    ++row_count;
    auto st = rows->ScanInto(dests);
    if (!st.ok()) {
      scan_err = st.error();
      break;
    }
    user_.Aggregate(row_->UserID(), *row_);
    query_.Aggregate(key_, *row_);
    db_.Aggregate(row_->DatID(), *row_);
    if (p_.query_tags && !key_.empty()) tags.push_back({key_, row_->UserID(), row_->DatID()});
  }
  // The providers' lookups need the handle's slot: give it back first.
  auto close_st = rows->Close();
  if (!scan_err) {
    auto err = rows->Err();
    if (!err.ok()) scan_err = err.error();
  }
  (void)close_st;
  if (scan_err) {
    logging::Warnln("pg_stat_statements fetch/scan failed:", scan_err->text());
    p_.checkin->Error("");
    return;
  }

  // The statements first, so that the rows that left are out of the users'
  // and databases' sums before theirs are derived; the values are still
  // resolved users first, then statements and databases.
  holders_.clear();
  user_holders_.clear();
  // A late tick can start a cycle in the second of the one before it (a
  // cycle that overran, a loaded machine). Rates need a later second than
  // the last one: derived now, every key's change would count as nothing
  // and be forgotten, and a second set of rates would go out for that
  // second. The change is left to the next tick's cycle, which divides it
  // by the whole span; this one sends its gauges only.
  if (cycle_ts != last_cycle_ts_) {
    query_.DeriveMetrics(holders_);
    user_.DeriveMetrics(user_holders_);
    db_.DeriveMetrics(holders_);
    last_cycle_ts_ = cycle_ts;
    unaffected_ = query_.NumTrackersUnaffected();
  } else {
    logging::Debugf("GetQueryMetrics: a second cycle in the second %d: its rates go with the next one",
                    cycle_ts.Seconds());
  }
  bool healthy = user_.CheckinOk() && query_.CheckinOk() && db_.CheckinOk();

  auto points = std::make_shared<core::telemetry::PointMap>();
  for (auto* list : {&user_holders_, &holders_}) {
    for (auto& h : *list) {
      auto s = h.Specimen();
      h.PrefixFn.reset();
      if (!s) continue;
      auto& pt = (*points)[s->Name];
      pt.Name = std::move(s->Name);
      pt.Type = s->Type;
      pt.Value += s->Value;
    }
    list->clear();
  }

  bool tags_skipped = p_.query_tags ? tagPass(cycle_ts, tags) : false;

  Sample sample = core::telemetry::NewSample(p_.host_id, now());
  sample.Points = points;
  auto gauge = [&](const std::string& name, double v) { sample.Add(kGaugePrefix + name, v, kGauge); };
  double query_us = run_ns / 1000.0;
  double proc_us = static_cast<double>(
                       std::chrono::duration_cast<std::chrono::nanoseconds>(p_.clock->Steady() - finished).count()) /
                   1000.0;
  gauge("rds.row_count", static_cast<double>(row_count));
  gauge("rds.query_time_us", query_us);
  gauge("rds.proc_time_us", proc_us);
  gauge("rds.total_time_us", query_us + proc_us);
  gauge("rds.id_skipped", static_cast<double>(s_.queries->Skipped()));
  gauge("rds.querytag_skipped", tags_skipped ? 1 : 0);
  gauge("queries.tracked_count", static_cast<double>(query_.NumTrackers()));
  gauge("queries.unaffected_count", static_cast<double>(unaffected_));
  if (logging::Level() >= logging::LogLevel::kDebug) {
    auto st = s_.queries->GetStats();
    gauge("rds.qid_provider.unique_user_db_query_count", static_cast<double>(st.uniqueUserDbQueries));
    gauge("rds.qid_provider.unique_user_db_count", static_cast<double>(st.uniqueUserDbs));
    gauge("rds.qid_provider.unique_user_query_count", static_cast<double>(st.uniqueUserQueries));
    gauge("rds.qid_provider.unique_db_query_count", static_cast<double>(st.uniqueDbQueries));
    gauge("rds.qid_provider.unique_user_count", static_cast<double>(st.uniqueUsers));
    gauge("rds.qid_provider.unique_db_count", static_cast<double>(st.uniqueDbs));
    gauge("rds.qid_provider.unique_query_count", static_cast<double>(st.uniqueQueries));
    gauge("rds.qid_provider.unique_ktrids_count", static_cast<double>(st.uniqueKtrids));
    gauge("rds.qid_provider.error_count", static_cast<double>(st.errors));
    if (cycle_ts.Seconds() % 60 == 0) {
      logging::Debugf(
          "there are %d KTR QueryID for %d PG queryid in the LRU (len %d), the most common one is %s with %d entries",
          st.uniqueKtrids, st.uniqueQueries, st.uniqueUserDbQueries, st.mostCommonQID,
          st.mostCommonQIDCardinality);
    }
  }
  p_.metrics.Send(std::move(sample));
  p_.checkin->CondOk(healthy);
}

void Loop::offerTag(uint64_t id, const char* key, const std::string& name) {
  (void)p_.query_tags->TrySend(
      dbagent::QueryTag{id, key, core::telemetry::ScrubMetricNameComponent(name)});
}

bool Loop::tagPass(core::ts::Ts cycle_ts, const std::vector<TagEntry>& tags) {
  for (const auto& t : tags) {
    // The pass belongs to its second: once that is over, the rest waits for
    // the next cycle.
    if (now() != cycle_ts) return true;
    auto id_text = s_.queries->ID(t.key)();
    if (!id_text || id_text->size() != 16) continue;
    uint64_t id = 0;
    auto [ptr, ec] = std::from_chars(id_text->data(), id_text->data() + id_text->size(), id, 16);
    if (ec != std::errc() || ptr != id_text->data() + id_text->size() || id == 0) continue;
    auto user = s_.roles->ID(t.userid)();
    if (user && !user->empty()) offerTag(id, "user", *user);
    auto db = s_.dbs->ID(t.datid)();
    if (!db || db->empty()) continue;
    offerTag(id, "db", *db);
  }
  return false;
}

}  // namespace

RunTimeGuard::RunTimeGuard() : avg_(ewma::NewMovingAverage(kRunTimeAverageAge)) {}

bool RunTimeGuard::Add(core::Duration run) {
  avg_->Add(static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(run).count()));
  return avg_->Value() > kBackoffThresholdNs;
}
double RunTimeGuard::AverageNs() const { return avg_->Value(); }
void RunTimeGuard::Reset() { avg_->Set(0); }

NotifyFunc DigestQueueNotify(std::shared_ptr<queries::DigestQueue> digests,
                             std::shared_ptr<OwedDigests> owed) {
  return [digests = std::move(digests), owed = std::move(owed)](uint64_t id, const std::string& digest) {
    if (!digests) return true;
    if (digests->QueueQueryDigest({.Id = id, .Digest = digest}) != queries::kQueueFull) return true;
    // Refused: the text is copied again only then, not for every digest.
    if (owed) owed->Add({.Id = id, .Digest = digest});
    return false;
  };
}

void GetQueryMetrics(LoopParams p) {
  if (p.clock == nullptr) p.clock = &core::RealClock();
  if (p.max_query_slots < 1) {
    // The query-id list needs room for one key at least; refuse rather than
    // guess a size the user did not ask for.
    logging::Warnf("GetQueryMetrics: max-query-slots must be at least 1, not %d: query metrics are off",
                   p.max_query_slots);
    p.checkin->Error("max-query-slots below 1");
    return;
  }
  SetupTeller told(*p.clock);
  for (;;) {
    Setup s;
    auto outcome = setUp(p, s, told);
    if (outcome == SetupOutcome::kEnd) return;
    if (outcome == SetupOutcome::kRetry) {
      if (!waitRetry(p)) return;
      continue;
    }
    Loop loop(p, s);
    while (p.ticks.Receive()) loop.Cycle();
    return;
  }
}

void QueryMetricsTask(const ConnectFunc& connect, core::polytick::Ticker ticker, LoopParams p,
                      core::Clock& clock) {
  // A connection that cannot be opened now (the server restarting while the
  // agent starts, its connections all taken) is opened again later, as the
  // connect loop does: given up at once, no query metric came for the
  // agent's life once the server was back. A shut-down ends the waits.
  auto errs = common::ErrLogger("", std::chrono::seconds(0), /*sticky=*/true);
  auto db = common::RetryUntilDone<sqlgate::DB>(ticker.StopContext(), clock, connect, [&](const core::Error& e) {
    errs.Update(e.WrapAs("unable to create dedicated connection for GetQueryMetrics(), trying again: " + e.text()));
    if (p.checkin) p.checkin->Error("");
  });
  if (!db) return;
  core::Finally close_db{[&] { (void)db->Close(); }};
  // Subscribed only once the connection is open: a shut-down while it is
  // still being opened (up to the connect timeout) does not wait for it.
  // Let go of on every way out: a run that died in a panic and whose
  // restart cannot connect must not keep the ticker from finishing.
  auto sub = ticker.Subscribe("GetQueryMetrics");
  core::Finally unsubscribe{[&] { sub.Unsubscribe(); }};
  p.ticks = sub.C();
  p.db = *db;
  GetQueryMetrics(std::move(p));
}

}  // namespace agents::ri_rizar_oreruru::querymetrics
