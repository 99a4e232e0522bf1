// serverinfo.h: two small senders of facts about the server. Extension
// versions go once, at start, to the settings uploader; the server's
// log_min_duration_statement goes once a minute to the local sniffer agent.
//
//   GoRobust([db, q, stop]() mutable { showvars::SendExtVersions(db, q.settings, stop); });
//   auto st = checkin::StartWithTimeout("sendServerInfo", 0s);
//   auto sub = GlobalTicker().Subscribe("sendServerInfo");
//   GoRobust([=]() mutable {
//     showvars::SendServerInfo(server_info, sub.C(), st, shared::LogMinDurationStatement());
//     sub.Unsubscribe(); st->Exit(); });
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agents/checkin/checkin.h"
#include "agents/common/atomic.h"
#include "agents/common/ipc/records.h"
#include "agents/ri-rizar-oreruru/showall/store.h"
#include "core/chan.h"
#include "core/clock.h"
#include "core/context.h"
#include "sql/null.h"
#include "sqlgate/sqlgate.h"

namespace agents::ri_rizar_oreruru::showvars {

inline constexpr char kExtensionsQuery[] = "SELECT name, default_version FROM pg_available_extensions";

struct ExtensionRow {
  sql::NullString name;
  sql::NullString version;
};

// "extensions|<scrubbed name>|version" -> trimmed version, for every row with
// a name and a version (a later row whose name scrubs alike replaces it).
showall::Vars ExtensionVars(std::span<const ExtensionRow> rows);

// Reads the server's extensions once and sends them on `settings` (waiting);
// failures are WARN lines and send nothing. A read that could not be run at
// that moment (the server restarting, a statement timed out, the connection
// lost) is made again after 5, 10, 30 and then every 61 s on `clock`, until
// it is answered or `stop` (the agent's stop) ends the wait.
void SendExtVersions(sqlgate::DB& db, core::Chan<showall::Vars> settings,
                     const core::Context& stop = core::Context::Background(),
                     core::Clock& clock = core::RealClock());

inline constexpr int kServerInfoEveryTicks = 60;

// Every 60th tick: OK on `state`, and when log_min_duration_statement is
// known (not 0) the setting record offered to `server_info` without waiting.
// Returns when `ticks` closes; returns at once without a queue.
void SendServerInfo(std::optional<core::Chan<common::ipc::MetricAgentData>> server_info,
                    core::Chan<core::WallTime> ticks, const checkin::StatePtr& state,
                    const common::AtomicUint64& log_min_duration_statement);

}  // namespace agents::ri_rizar_oreruru::showvars
