// internal.h: what the counters pollers share: check-ins by name, action
// timers on the Env's clock, the agent's own events and the reading of one
// row of floats. Not part of the package's interface.
#pragma once

#include <span>
#include <string_view>

#include "agents/action/action.h"
#include "agents/ri-rizar-oreruru/counters/counters.h"
#include "api-client/event_records.h"

namespace agents::ri_rizar_oreruru::counters::internal {

checkin::Table& Checkins(const Env& env);
void SetCheckin(const Env& env, std::string_view name, std::string_view status);
core::Clock& ClockOf(const Env& env);

// The 4 s action timer every cycle runs under, default stale deadline.
action::Timer StartTimer(const Env& env, std::string name);

// An agent event at `start` with a fresh id, the host and level "warn".
api_client::Event NewEvent(const Env& env, uint32_t start, std::string_view type);

// The failure of a cycle's read: too-many-connections event, if any.
void HandleQueryErr(const Env& env, const core::Error& err);

// Runs the single-row `query` and scans its one row into `slots` (one per
// column); inside a transaction of its own when asked: the read's outcome is
// the cycle's, the commit's is ignored. No row is an error.
core::Status ReadRow(sqlgate::DB& db, const std::string& query, bool in_transaction,
                     std::span<double> slots);

}  // namespace agents::ri_rizar_oreruru::counters::internal
