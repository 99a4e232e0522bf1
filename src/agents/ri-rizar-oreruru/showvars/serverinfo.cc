// serverinfo.cc: extension versions and the sniffer's server information.
#include "agents/ri-rizar-oreruru/showvars/serverinfo.h"

#include "agents/ri-rizar-oreruru/statements/prefix.h"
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

void SendExtVersions(sqlgate::DB& db, core::Chan<showall::Vars> settings) {
  auto rows = db.Query(statements::QueryPrefix() + kExtensionsQuery);
  if (!rows) {
    logging::Warnln("sendExtVersions query failed:", rows.error().text());
    return;
  }
  std::vector<ExtensionRow> read;
  while (rows->Next()) {
    ExtensionRow r;
    if (auto st = rows->Scan(&r.name, &r.version); !st) {
      logging::Warnln("sendExtVersions fetch failed:", st.error().text());
      (void)rows->Close();
      return;
    }
    read.push_back(std::move(r));
  }
  core::Status st = rows->Err();
  if (auto closed = rows->Close(); st.ok() && !closed.ok()) st = closed;
  if (!st) {
    logging::Warnln("sendExtVersions close failed:", st.error().text());
    return;
  }
  showall::Vars vars = ExtensionVars(read);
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
