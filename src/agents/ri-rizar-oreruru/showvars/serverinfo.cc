// serverinfo.cc: extension versions and the sniffer's server information.
#include "agents/ri-rizar-oreruru/showvars/serverinfo.h"

#include "agents/common/errlogger.h"
#include "agents/common/retry.h"
#include "agents/ri-rizar-oreruru/statements/prefix.h"
#include "agents/ri-rizar-oreruru/statements/server.h"
#include "core/ascii.h"
#include "core/telemetry/telemetry.h"
#include "log/log.h"

namespace agents::ri_rizar_oreruru::showvars {

showall::Vars ExtensionVars(std::span<const ExtensionRow> rows) {
  showall::Vars out;
  for (const auto& r : rows) {
    if (!r.name.Valid || !r.version.Valid) continue;
    std::string name = core::telemetry::ScrubMetricNameComponent(core::TrimAsciiSpace(r.name.String));
    std::string_view version = core::TrimAsciiSpace(r.version.String);
    if (name.empty() || version.empty()) continue;
    out["extensions|" + name + "|version"] = std::string(version);
  }
  return out;
}

namespace {

// One read of the extensions: the rows, or nothing once the failure was
// told to `errs`; `again` then says whether it could not be run at that
// moment (and so may be answered later) rather than was refused.
std::optional<std::vector<ExtensionRow>> readExtensions(sqlgate::DB& db, common::CurrentError& errs,
                                                        bool& again) {
  again = false;
  auto rows = db.Query(statements::QueryPrefix() + kExtensionsQuery);
  if (!rows) {
    errs.Update(rows.error().WrapAs("sendExtVersions query failed: " + rows.error().text()));
    again = statements::IsPassingFailure(rows.error());
    return std::nullopt;
  }
  std::vector<ExtensionRow> read;
  while (rows->Next()) {
    ExtensionRow r;
    if (auto st = rows->Scan(&r.name, &r.version); !st) {
      logging::Warnln("sendExtVersions fetch failed:", st.error().text());
      (void)rows->Close();
      return std::nullopt;
    }
    read.push_back(std::move(r));
  }
  core::Status st = rows->Err();
  if (auto closed = rows->Close(); st.ok() && !closed.ok()) st = closed;
  if (!st) {
    errs.Update(st.error().WrapAs("sendExtVersions close failed: " + st.error().text()));
    again = statements::IsPassingFailure(st.error());
    return std::nullopt;
  }
  return read;
}

}  // namespace

void SendExtVersions(sqlgate::DB& db, core::Chan<showall::Vars> settings, const core::Context& stop,
                     core::Clock& clock) {
  // Read once at start: a read that met the server restarting or a statement
  // timing out left the service without the extension versions for the
  // agent's life. The same failure again is not told again.
  auto errs = common::ErrLogger("", core::Duration(0), /*sticky=*/true, clock);
  std::optional<std::vector<ExtensionRow>> read;
  for (int64_t n = 0;; ++n) {
    bool again = false;
    read = readExtensions(db, errs, again);
    if (read || !again) break;
    if (!core::SleepFor(stop, common::NextRetryDelay(n), clock)) return;
  }
  if (!read) return;
  showall::Vars vars = ExtensionVars(*read);
  if (vars.empty()) {
    logging::Println("no extensions found");
    return;
  }
  logging::Println("found", vars.size(), "extensions");
  settings.Send(std::move(vars));
}

void SendServerInfo(std::optional<core::Chan<common::ipc::MetricAgentData>> server_info,
                    core::Chan<core::WallTime> ticks, const checkin::StatePtr& state,
                    const common::AtomicUint64& log_min_duration_statement) {
  if (!server_info) return;
  int n = 0;
  while (ticks.Receive()) {
    if (++n < kServerInfoEveryTicks) continue;
    n = 0;
    if (state) state->Ok();
    uint64_t ms = log_min_duration_statement.Get();
    if (ms == 0) continue;
    // A full queue (nobody reading in off-host mode) drops the record.
    (void)server_info->TrySend(common::ipc::MetricAgentData{
        common::ipc::MetricAgentDataType::kSetting, "log_min_duration_statement", std::to_string(ms)});
  }
}

}  // namespace agents::ri_rizar_oreruru::showvars
