// env.cc: check-ins, timers, events and row reading shared by the pollers.
#include <chrono>
#include <vector>

#include "agents/ri-rizar-oreruru/counters/internal.h"
#include "agents/ri-rizar-oreruru/role/role.h"
#include "core/uuid/uuid.h"

namespace agents::ri_rizar_oreruru::counters::internal {

using namespace std::chrono_literals;

// Every counters read is one short statement; 4 s means the server (or the
// shared connection slot) is in trouble.
constexpr core::Duration kExpected = 4s;

checkin::Table& Checkins(const Env& env) { return env.checkins ? *env.checkins : checkin::Default(); }

void SetCheckin(const Env& env, std::string_view name, std::string_view status) {
  Checkins(env).Update(name, status, "");
}

core::Clock& ClockOf(const Env& env) { return env.clock ? *env.clock : core::RealClock(); }

action::Timer StartTimer(const Env& env, std::string name) {
  if (env.clock == nullptr) return action::Start(std::move(name), kExpected, /*stale=*/0s);
  action::TimerOptions o;
  o.MaxExpected = kExpected;
  o.Stale = action::kDefaultStale;
  o.Clock = env.clock;
  return action::NewTimer(std::move(name), o);
}

api_client::Event NewEvent(const Env& env, uint32_t start, std::string_view type) {
  api_client::Event ev;
  ev.Start = start;
  // The id only tells events apart; without a random source the event still
  // says what happened.
  auto id = core::uuid::Rand();
  if (id) ev.UUID = *id;
  ev.Host = env.host_id;
  ev.Type = std::string(type);
  ev.Level = "warn";
  return ev;
}

void HandleQueryErr(const Env& env, const core::Error& err) {
  std::optional<eventreporter::EventsChan> events(env.events);
  role::HandleQueryErr(err, events, env.host_id, ClockOf(env));
}

namespace {

std::vector<sql::Dest> dests(std::span<double> slots) {
  std::vector<sql::Dest> d;
  d.reserve(slots.size());
  for (double& s : slots) d.emplace_back(&s);
  return d;
}

}  // namespace

core::Status ReadRow(sqlgate::DB& db, const std::string& query, bool in_transaction,
                     std::span<double> slots) {
  const auto targets = dests(slots);
  if (in_transaction) {
    // Read only, as the session: a plain begin asks for a read-write
    // transaction, which a hot standby refuses on every cycle.
    auto tx = db.BeginTx({.read_only = true});
    if (!tx) return tx.error();
    auto st = tx->QueryRow(query).ScanInto(targets);
    (void)tx->Commit();  // the read's outcome is the cycle's
    return st;
  }
  auto rows = db.Query(query);
  if (!rows) return rows.error();
  if (!rows->Next()) {
    auto st = rows->Err();
    (void)rows->Close();
    return st ? core::Status(sql::ErrNoRows()) : st;
  }
  auto st = rows->ScanInto(targets);
  // The server may still fail the statement after its row (an error at the
  // end, a statement timeout): the row read is then no reading.
  auto closed = rows->Close();
  if (!st) return st;
  return closed;
}

}  // namespace agents::ri_rizar_oreruru::counters::internal
