// detect.cc: capability and cluster-role detection, the role and its report.
#include <charconv>

#include "agents/ri-rizar-oreruru/repl/repl.h"
#include "agents/ri-rizar-oreruru/statements/prefix.h"
#include "agents/ri-rizar-oreruru/statements/server.h"
#include "log/log.h"

namespace agents::ri_rizar_oreruru::repl {

Replication::Replication(Options opts) : opts_(std::move(opts)) {
  if (opts_.settings == nullptr) opts_.settings = &showall::Default();
  if (opts_.clock == nullptr) opts_.clock = &core::RealClock();
  if (!opts_.fetch) opts_.fetch = [this](sqlgate::DB& db) { return FetchClusterStatus(db); };
}

RoleSender PutConfigSender(std::shared_ptr<api_client::Client> client, uint64_t host) {
  return [client = std::move(client), host](const RoleMap& m) {
    auto r = client->Hosts.PutConfig(host, m);
    if (!r.ok()) logging::Warnln("error updating cluster state:", r.error->text());
  };
}

std::string Replication::ReadRole() const {
  std::shared_lock lk(role_mu_);
  return role_;
}

void Replication::SetRole(std::string role) {
  std::unique_lock lk(role_mu_);
  role_ = std::move(role);
}

void Replication::SendRole(const RoleMap& m) {
  if (opts_.role_sender) opts_.role_sender(m);
}

common::Trilean Replication::WalReceiverView() const { return wal_receiver_view_; }
common::Trilean Replication::WalSenders() const { return wal_senders_; }

namespace {

// Undecided (unknown) when max_wal_senders does not parse or wal_level is
// missing; only a known true counts as available.
common::Trilean walSendersAvail(const showall::Vars& vars) {
  common::Trilean t;
  t.SetUnknown();
  auto it = vars.find("max_wal_senders");
  if (it == vars.end()) return t;
  int64_t n = 0;
  const std::string& s = it->second;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return t;
  if (n < 1) {
    t.SetFalse();
    return t;
  }
  auto lvl = vars.find("wal_level");
  if (lvl == vars.end() || lvl->second.empty()) {
    logging::Warnln("wal_level not found");
    return t;
  }
  t.SetBool(lvl->second != "minimal");
  return t;
}

}  // namespace

void Replication::setCapabilities(sqlgate::DB& db) {
  if (detected_.load()) return;
  std::lock_guard lk(detect_mu_);
  if (detected_.load()) return;
  const std::string prefix = statements::QueryPrefix();

  int64_t n = 0;
  auto view = db.QueryRow(prefix + "SELECT COUNT(*) FROM pg_stat_wal_receiver").Scan(&n);
  // Only a refusal (no such view before 9.6, no right to it) says the view
  // does not work. One that could not be run (the server restarting, a
  // statement timed out) leaves it to the status fetch that first needs it:
  // taken as absent for the run, a standby whose receiver stopped read as
  // replicating.
  if (view.ok() || statements::IsDefiniteRefusal(view.error())) wal_receiver_view_.SetBool(view.ok());

  // The settings come from the SHOW ALL poller. When it does not deliver in
  // time (switched off, failing, slow) they stay unknown for now: senders
  // undecided, role postgres, until they come (completeCapabilities).
  auto [ctx, cancel] = core::WithTimeout(opts_.shutdown, opts_.settings_wait, *opts_.clock);
  auto vars = opts_.settings->GetVars(ctx);
  cancel();
  if (!vars) {
    logging::Warnln("server settings not available; replication capabilities unknown");
    settings_missing_.store(true);
  }
  applySettings(db, vars ? *vars : showall::Vars{});
  detected_.store(true);
}

void Replication::applySettings(sqlgate::DB& db, const showall::Vars& settings) {
  wal_senders_ = walSendersAvail(settings);
  std::string role = "postgres";
  role_again_.store(false);
  if (auto it = settings.find("citus.version"); it != settings.end() && !it->second.empty()) {
    int64_t nodes = 0;
    auto st = db.QueryRow(statements::QueryPrefix() + "SELECT COUNT(*) FROM pg_dist_node").Scan(&nodes);
    role = (!st || nodes < 1) ? "citus" : "citus-coordinator";
    // Only a refusal (no such table, no right to it) says no coordinator. A
    // count that could not be run (the server restarting, a statement timed
    // out, the connection lost) is asked again by the status task: taken as
    // "citus" for the run, a coordinator got no worker gauges.
    if (!st && !statements::IsDefiniteRefusal(st.error())) role_again_.store(true);
  }
  SetRole(role);
}

void Replication::OnLateRole(std::function<void(const std::string& role)> fn) {
  std::lock_guard lk(detect_mu_);
  late_role_ = std::move(fn);
}

void Replication::completeCapabilities(sqlgate::DB& db) {
  const bool missing = settings_missing_.load();
  if ((!missing && !role_again_.load()) || !opts_.settings->Ready()) return;
  std::function<void(const std::string&)> late;
  {
    std::lock_guard lk(detect_mu_);
    auto vars = opts_.settings->GetVars(opts_.shutdown);  // stored: at once
    if (!vars) return;
    settings_missing_.store(false);
    applySettings(db, *vars);
    // Told when it is decided: not on each tick whose count fails again.
    if (!role_again_.load()) late = late_role_;
  }
  if (missing) logging::Println("server settings available; replication capabilities detected");
  if (late) late(ReadRole());
}

core::Status Replication::CheckClusterViews(sqlgate::DB& db) {
  setCapabilities(db);
  auto s = opts_.fetch(db);
  if (!s) return s.error();
  return core::Ok();
}

}  // namespace agents::ri_rizar_oreruru::repl
