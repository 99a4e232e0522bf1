// worker.cc: the sample hand-off and the EXPLAIN worker's loop, with its
// connection and the housekeeping on it.
#include <memory>
#include <optional>

#include "agents/eventreporter/eventreporter.h"
#include "agents/ri-rizar-oreruru/explain/explain.h"
#include "core/format.h"
#include "core/task.h"
#include "core/ts/ts.h"
#include "log/log.h"
#include "pq/error.h"

namespace agents::ri_rizar_oreruru::explain {
namespace {

std::string trimBackquotes(std::string_view name) {
  size_t b = name.find_first_not_of('`');
  if (b == std::string_view::npos) return {};
  size_t e = name.find_last_not_of('`');
  return std::string(name.substr(b, e - b + 1));
}

enum class DiscardPlans { kUntested, kUnsupported, kSupported };

// One run of the worker: its own copy of the settings, at most one open
// connection, and the housekeeping schedule. Used by the worker task only.
class Run {
 public:
  Run(Queues q, const Worker& w, Creds creds)
      : q_(std::move(q)), w_(w), creds_(std::move(creds)) {
    now_ = core::ts::Now(*w_.clock).Seconds();
    last_housekeeping_ = now_;
  }
  ~Run() { closeConn(); }

  void Explain(api_client::QuerySample& s);
  bool Disabled() const { return disabled_; }
  bool Connected() const { return db_.has_value(); }
  // No sample came for a while: the next one opens a connection again.
  void CloseIdle() { closeConn(); }

 private:
  void housekeeping();
  void closeConn() {
    if (db_) (void)db_->Close();
    db_.reset();
  }
  // Opens a connection to `database`; false (event sent, key recorded) when
  // that fails.
  bool connect(const api_client::QuerySample& s);

  Queues q_;
  const Worker& w_;
  Creds creds_;
  std::optional<sqlgate::DB> db_;
  uint32_t now_ = 0;
  uint32_t last_housekeeping_ = 0;
  DiscardPlans discard_plans_ = DiscardPlans::kUntested;
  bool disabled_ = false;
};

void Run::housekeeping() {
  // A time before the last housekeeping means the wall clock was set back:
  // waiting for it to come back there would hold the session's snapshot and
  // plans for the length of the step. It is due now.
  if (now_ >= last_housekeeping_ && now_ <= last_housekeeping_ + kHousekeepingSeconds) return;
  last_housekeeping_ = now_;
  if (!db_) return;
  // Long-lived sessions would otherwise keep a statistics snapshot and cached
  // plans of every statement ever explained.
  if (w_.clearer != nullptr && w_.clearer->Available()) (void)w_.clearer->Clear(*db_);
  if (discard_plans_ == DiscardPlans::kUnsupported) return;
  auto r = db_->Exec(w_.explainer->QueryPrefix() + "DISCARD PLANS");
  if (discard_plans_ == DiscardPlans::kUntested) {
    discard_plans_ = r ? DiscardPlans::kSupported : DiscardPlans::kUnsupported;
    logging::Println(r ? "DISCARD PLANS supported" : "DISCARD PLANS unsupported");
  }
}

bool Run::connect(const api_client::QuerySample& s) {
  closeConn();
  creds_["db"] = s.Database;
  auto db = w_.connect(creds_);
  last_housekeeping_ = now_;
  if (db) {
    db_ = std::move(*db);
    return true;
  }
  logging::Debugln("Can't EXPLAIN query for database we can't connect to:", s.Database);
  w_.explainer->Record(Explainer::DatabaseKey(s.Database), now_);
  api_client::Event ev;
  ev.Host = s.Host;
  ev.Type = "Database Connection Error";
  ev.Level = "info";
  ev.Message = core::Sprintf("Failed connecting to database [%s] to explain query [%016x](qv.query.id=%016x)",
                             s.Database, s.Query, s.Query);
  (void)eventreporter::SendEvent(q_.events, std::move(ev));
  return false;
}

void Run::Explain(api_client::QuerySample& s) {
  if (disabled_) return;
  const std::string& database = s.Database;
  if (database.empty() || database == "unknown_database" || database == "null_database") {
    logging::Debugln("Can't EXPLAIN query for unknown database");
    housekeeping();
    return;
  }
  now_ = core::ts::Now(*w_.clock).Seconds();
  if (w_.explainer->Blocked(Explainer::DatabaseKey(database), now_)) {
    housekeeping();
    return;
  }
  if (db_ && creds_["db"] == database) {
    housekeeping();
  } else if (!connect(s)) {
    return;
  }

  bool redact = w_.redact ? w_.redact() : false;
  std::string_view text(s.Text.data(), s.Text.size());
  auto out = w_.explainer->ExplainQuery(*db_, s.Query, text, database, s.User, redact, now_);
  if (out.status) {
    s.Plan = core::Json(std::move(out.plan));
    auto specimens = out.insights.GetMetrics(s.Query);
    if (!specimens.empty()) {
      auto sample = core::telemetry::NewSample(w_.host_id, core::ts::Ts(now_));
      for (auto& sp : specimens) sample.Add(std::move(sp));
      q_.metrics.Send(std::move(sample));
    }
    if (w_.feature) w_.feature->SetState(features::kOk);
    return;
  }
  const core::Error& err = out.status.error();
  if (err.Is(ErrExplainUnsupported())) {
    std::string text_off =
        "Syntax error trying to EXPLAIN sample, disabling EXPLAINs for future samples: " +
        err.text();
    if (w_.feature) {
      w_.feature->SetStateExtra(features::kUnsupported, features::kSeverityInfo, text_off);
    }
    logging::Warnln(text_off);
    closeConn();
    disabled_ = true;
    return;
  }
  if (err.Is(ErrBlacklisted())) {
    logging::Debugf("Rejected by blacklist %s / %d", database, s.Query);
    return;
  }
  if (err.Is(ErrConnectionFailed())) {
    // The next sample opens a connection again; one that cannot be opened
    // then costs one attempt an hour, as any unreachable database does.
    closeConn();
  } else if (out.explain_error) {
    const auto* pe = err.As<pq::Error>();
    logging::Printf("Can't EXPLAIN query %s / %016x (%d bytes): %s - %s", database, s.Query,
                    s.Text.size(), out.explain_error->CodeStr,
                    pe != nullptr ? pe->Message : err.text());
    s.ExplainError = std::move(out.explain_error);
    return;
  }
  logging::Printf("Can't EXPLAIN query %s / %016x (%d bytes): %s", database, s.Query,
                  s.Text.size(), err.text());
}

}  // namespace

void ExplainSamples(Queues q, core::Chan<SamplePtr> queue, const Worker& worker) {
  // Without settings (start-up refused EXPLAINs) every sample passes as it came.
  std::unique_ptr<Run> run;
  if (auto creds = q.creds.Receive()) run = std::make_unique<Run>(q, worker, std::move(*creds));
  for (;;) {
    SamplePtr s;
    if (run && run->Connected()) {
      const core::RecvStatus st = queue.ReceiveFor(worker.idle_close, &s);
      if (st == core::RecvStatus::kTimeout) {
        run->CloseIdle();
        continue;
      }
      if (st != core::RecvStatus::kOk) break;
    } else {
      auto next = queue.Receive();
      if (!next) break;
      s = std::move(*next);
    }
    if (run && s) run->Explain(*s);
    q.explained.Send(std::move(s));
  }
}

void HandleSamples(Queues q, int64_t max_sample_slots, const Worker& worker) {
  Explainability explainability(max_sample_slots);
  core::Chan<SamplePtr> queue(kExplainQueueCapacity);
  core::Task task =
      core::StartTask("explainSamples", [q, queue, &worker] { ExplainSamples(q, queue, worker); });
  while (auto item = q.samples.Receive()) {
    SamplePtr s = std::move(*item);
    if (!s) continue;
    s->Database = trimBackquotes(s->Database);
    std::string_view text(s->Text.data(), s->Text.size());
    bool explainable = s->Database.find_first_of("`; ") == std::string::npos && s->CanExplain() &&
                       explainability.CanExplain(text, s->Query);
    if (explainable && queue.TrySend(std::move(s))) continue;
    q.explained.Send(std::move(s));
  }
  queue.Close();
  // A stop during start-up (the database never reached) comes before the
  // settings were handed over or refused: the worker would wait for them
  // forever, holding the samples it was offered and the whole shut-down.
  q.creds.Close();
  task.Join();
}

}  // namespace agents::ri_rizar_oreruru::explain
