// startup.h: the agent's main sequence: shared queues, the shutdown hook,
// the option step, the senders, the connection, the gates that decide which
// pollers run, the pollers themselves, and then a wait that never ends (the
// process ends through the signal task).
//
//   int main() { ... return agentcore::Main(); }
#pragma once

#include <cstdint>
#include <string_view>

namespace agents::ri_rizar_oreruru::agentcore {

// Where the processlist warning points users for the monitoring role's
// privileges.
inline constexpr char kPrivilegesDocURL[] = "https://docs.quorvantide.com/agents/postgresql/privileges";

// Runs start-up; returns only for -help/-version style listings (0).
int Main();

// The raised max-query-slots for a pg_stat_statements.max text: unchanged
// when it does not parse or slots is not below it; else m + m/10, capped at
// 102400 (logged).
int64_t AdjustQuerySlots(int64_t slots, std::string_view pg_stat_statements_max);

}  // namespace agents::ri_rizar_oreruru::agentcore
