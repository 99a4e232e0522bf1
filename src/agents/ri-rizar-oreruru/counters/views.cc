// views.cc: the pg_stat_database and pg_stat_bgwriter pollers, one cycle per
// tick: one single-row statement, one sample.
#include <chrono>
#include <vector>

#include "agents/common/errlogger.h"
#include "agents/ri-rizar-oreruru/counters/internal.h"
#include "agents/ri-rizar-oreruru/statements/statements.h"
#include "core/format.h"
#include "log/log.h"

namespace agents::ri_rizar_oreruru::counters {
namespace {

using namespace std::chrono_literals;
using View = CounterCycle::View;

// What differs between the two views' pollers.
struct Poller {
  View view;
  std::string_view name;        // check-in, log prefix
  std::string_view table;       // the view
  std::string_view timer;       // action timer of the probe and the cycles
  uint32_t dump_second;         // second of the minute of the DEBUG dump
  std::string_view disabled;    // the switched-off line
};

constexpr Poller kDatabase{View::kDatabase, "getPgStatDatabases", "pg_stat_database",
                           "Query pg_stat_database", 2, "pg_stat_databases sampling is disabled"};
constexpr Poller kBgwriter{View::kBgwriter, "getBgwriter", "pg_stat_bgwriter", "Check pg_stat_bgwriter",
                           3, "pg_stat_bgwriter sampling is disabled"};

// Reads the view's column names once (the rows are not read) and prepares
// the cycle; logs why not and returns nothing when the view offers nothing.
// A probe that could not be run (the server restarting, a statement timed
// out, the connection lost) sets `again` and goes to `errs`: it is made again
// on the next tick, where ending here left the view unread for the agent's
// life once the server was back. No such view or no right to it ends it.
std::optional<CounterCycle> discover(const Poller& p, const Env& env, sqlgate::DB& db,
                                     common::CurrentError& errs, bool& again) {
  again = false;
  auto timer = internal::StartTimer(env, std::string(p.timer));
  auto rows = db.Query(statements::QueryPrefix() + "SELECT * FROM " + std::string(p.table) + " LIMIT 1");
  if (!rows) {
    timer.Done();
    const std::string what = core::Sprintf("Error: Can't query %s", p.table);
    if (!statements::IsDefiniteRefusal(rows.error())) {
      again = true;
      errs.Update(rows.error().WrapAs(what + ": " + rows.error().text()));
      return std::nullopt;
    }
    logging::Println(what);
    return std::nullopt;
  }
  auto cols = rows->Columns();
  (void)rows->Close();
  timer.Done();
  if (!cols) {
    const std::string what = core::Sprintf("Error: Can't retrieve %s available columns", p.table);
    if (!statements::IsDefiniteRefusal(cols.error())) {
      again = true;
      errs.Update(cols.error().WrapAs(what + ": " + cols.error().text()));
      return std::nullopt;
    }
    logging::Println(what);
    return std::nullopt;
  }
  auto cycle = CounterCycle::Prepare(p.view, *cols, env.host_id);
  if (!cycle) {
    logging::Println(core::Sprintf("Error: %s has no columns we use to generate metrics", p.table));
    return std::nullopt;
  }
  if (p.view == View::kDatabase) logging::Debugln("Using from pg_stat_database:", cycle->Items());
  return std::move(*cycle);
}

// Once a minute at DEBUG: the sample's values as read (the derived
// questions are not a column).
void debugDump(const Poller& p, const core::telemetry::Sample& s) {
  if (logging::Level() < logging::LogLevel::kDebug || s.Timestamp.Seconds() % 60 != p.dump_second) return;
  std::string text;
  for (const auto& o : s.GetObservations()) {
    if (o.Name == "pgsql.status.questions") continue;
    core::AppendF(text, "[%s:%f] ", o.Name, o.Value);
  }
  logging::Debugln(std::string(p.name) + ":", text);
}

void run(const Poller& p, const Env& env, Ticks ticks, sqlgate::DB& db, int64_t interval,
         std::optional<faultloop::ObsChan> tput) {
  if (interval < 1) {
    logging::Println(std::string(p.disabled));
    return;
  }
  auto errs = common::ErrLogger(std::string(p.name) + ":", 0s, /*sticky=*/true);
  bool again = false;
  auto cycle = discover(p, env, db, errs, again);
  // Ended for good: without the error the task's exit would read as a
  // clean stop ("ExitedOK") while the view is never read again.
  if (!cycle) internal::SetCheckin(env, p.name, checkin::kError);
  if (!cycle && !again) return;
  std::string query;
  std::vector<double> slots;  // overwritten by every read
  if (cycle) {
    query = statements::QueryPrefix() + cycle->Query();
    slots.resize(cycle->Width());
  }
  while (auto tick = ticks.Receive()) {
    if (!cycle) {
      cycle = discover(p, env, db, errs, again);
      if (!cycle && !again) return;
      if (!cycle) continue;
      query = statements::QueryPrefix() + cycle->Query();
      slots.resize(cycle->Width());
    }
    auto timer = internal::StartTimer(env, std::string(p.timer));
    // Without snapshot clearing a transaction of its own makes each read see
    // fresh statistics (a snapshot lasts until the transaction ends).
    const bool in_tx = p.view == View::kDatabase && !(env.snapshot_available && env.snapshot_available());
    auto st = internal::ReadRow(db, query, in_tx, slots);
    timer.Done();
    if (!st) {
      internal::SetCheckin(env, p.name, checkin::kError);
      internal::HandleQueryErr(env, st.error());
      errs.Update(st.error());
      continue;
    }
    auto out = cycle->Run(slots, core::ts::FromTime(*tick));
    if (!out) {
      internal::SetCheckin(env, p.name, checkin::kError);
      logging::Println(std::string(p.name) + ": no metrics");
      continue;
    }
    debugDump(p, out->sample);
    bool offered = true;
    if (tput && out->tput) {
      // Never waits: the fault loop reads once a second, and a stalled loop
      // must not stop the counters.
      offered = tput->TrySend(*out->tput);
      if (!offered) {
        internal::SetCheckin(env, p.name, checkin::kError);
        logging::Println("unable to send tput to fault detection channel");
      }
    }
    env.metrics.Send(std::move(out->sample));  // waits: metrics are never dropped
    if (offered) internal::SetCheckin(env, p.name, checkin::kOK);
  }
}

}  // namespace

void GetPgStatDatabases(const Env& env, Ticks ticks, sqlgate::DB& db, int64_t interval,
                        faultloop::ObsChan tput) {
  run(kDatabase, env, std::move(ticks), db, interval, std::move(tput));
}

void GetBgwriter(const Env& env, Ticks ticks, sqlgate::DB& db, int64_t interval) {
  run(kBgwriter, env, std::move(ticks), db, interval, std::nullopt);
}

}  // namespace agents::ri_rizar_oreruru::counters
