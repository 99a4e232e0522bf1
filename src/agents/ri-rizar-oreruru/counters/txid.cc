// txid.cc: the transaction id, read once a minute at a second that depends
// on the host (so a fleet of agents does not read at once), repeated on the
// other ticks so the series has a point every second.
#include <chrono>

#include "agents/common/errlogger.h"
#include "agents/ri-rizar-oreruru/counters/internal.h"
#include "agents/ri-rizar-oreruru/statements/statements.h"
#include "log/log.h"
#include "pq/error.h"

namespace agents::ri_rizar_oreruru::counters {
namespace {

// The server itself refused the statement (no such function, no right):
// asking again changes nothing (a standby is told apart by inRecovery). A
// failure that says nothing about the statement (a lost connection, a
// timeout, a statement cut off, an I/O error) has the first read tried again
// on the next tick: the txid poller ended for the agent's life on a busy
// server's statement timeout.
bool refusedForGood(const core::Error& err) { return !statements::IsPassingFailure(err); }

// "cannot execute txid_current() during recovery": a standby, which a
// promotion may make a primary while the agent runs.
bool inRecovery(const core::Error& err) {
  const auto* e = err.As<pq::Error>();
  return e != nullptr && e->Code.str() == "25006";
}

}  // namespace

TxIdCycle::TxIdCycle(uint64_t host_id)
    : host_id_(host_id), seed_(static_cast<uint32_t>(host_id & 0xFFFFFFFFu)) {}

bool TxIdCycle::NeedsRead(core::ts::Ts now) const {
  if (!last_ && !in_recovery_) return true;
  return now.RandomlyWithin(60, {seed_}).Seconds() == now.Seconds();
}

core::telemetry::Sample TxIdCycle::Run(uint64_t txid, core::ts::Ts now) {
  // txid_current() carries the epoch in its high 32 bits; the id itself is
  // what wraps around and what vacuum ages are measured against.
  last_ = static_cast<double>(txid & 0xFFFFFFFFu);
  return Repeat(now);
}

core::telemetry::Sample TxIdCycle::Repeat(core::ts::Ts now) const {
  auto s = core::telemetry::NewSample(host_id_, now);
  s.Add(kTxIdMetric, last_.value_or(0), 'g');
  return s;
}

void GetTxId(const Env& env, Ticks ticks, sqlgate::DB& db, const checkin::StatePtr& state) {
  const std::string query = statements::QueryPrefix() + "SELECT txid_current()";
  TxIdCycle cycle(env.host_id);
  auto errs = common::ErrLogger("getTxId:", std::chrono::seconds(0), /*sticky=*/true);
  while (auto tick = ticks.Receive()) {
    const core::ts::Ts now = core::ts::FromTime(*tick);
    if (!cycle.NeedsRead(now)) {
      if (cycle.HasValue()) env.metrics.Send(cycle.Repeat(now));
      continue;
    }
    int64_t txid = 0;  // txid_current() is a bigint: the epoch keeps it below 2^63
    auto st = db.QueryRow(query).Scan(&txid);
    if (st && txid < 0) st = core::Error("txid_current() returned a negative id");
    if (!st) {
      if (!cycle.HasValue()) {
        if (inRecovery(st.error())) {
          if (!cycle.InRecovery()) logging::Println("Getting TXID unsupported:", st.error().text());
          cycle.SetInRecovery();
          continue;
        }
        if (refusedForGood(st.error())) {
          logging::Println("Getting TXID unsupported:", st.error().text());
          return;
        }
        if (state) state->Error("");
        errs.Update(st.error());
        continue;
      }
      if (state) state->Error("");
      logging::Warnln("Getting TXID failed:", st.error().text());
      continue;
    }
    if (state) state->Ok();
    env.metrics.Send(cycle.Run(static_cast<uint64_t>(txid), now));
  }
}

}  // namespace agents::ri_rizar_oreruru::counters
