// repl.h: what the monitored server is in a replication set-up (and in a
// Citus cluster), followed once a second.
//
//   repl::Replication r({.host_id = host, .role_sender = repl::PutConfigSender(client, host)});
//   if (auto st = r.CheckClusterViews(db); !st) ...WARN, SendRole({"", ""}), no task...
//   else r.GetReplicationStatus(metrics, events, ticker.Subscribe("GetReplicationStatus").C(), db, state);
//   if (r.ReadRole() == "citus-coordinator") ...start the Citus task...
//
// The agent keeps one Replication for the process (made in main).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "agents/checkin/checkin.h"
#include "agents/common/trilean.h"
#include "agents/ri-rizar-oreruru/showall/store.h"
#include "api-client/client.h"
#include "api-client/event_records.h"
#include "core/chan.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/result.h"
#include "core/telemetry/telemetry.h"
#include "sqlgate/sqlgate.h"

namespace agents::ri_rizar_oreruru::repl {

// One reading of the server.
struct ClusterStatus {
  bool IsInRecovery = false;
  bool ReplayPaused = false;
  bool ReceiveNull = false;
  bool ReplayNull = false;
  bool Equal = false;  // received == replayed (with nulls: ReceiveNull == ReplayNull)
  bool XactReplayNull = false;
  bool WalRecvRunning = false;
  bool WalSendAvail = false;
  double ReplLagSecs = 0;       // since the last replayed transaction; 0 when null
  int64_t NumSecondaries = -1;  // rows of pg_stat_replication; -1 when not read
};
// The record with its field names, as logged after "state: ".
std::string Dump(const ClusterStatus& s);

// Primary and secondary states: 0 = not yet known.
using ReplicationStatus = uint8_t;

// The four capabilities a host may report.
inline constexpr char kPrimarySecondary[] = "PRIMARY,SECONDARY";
inline constexpr char kPrimary[] = "PRIMARY";
inline constexpr char kSecondary[] = "SECONDARY";
inline constexpr char kStandalone[] = "STANDALONE";

using RoleMap = std::map<std::string, std::string>;  // "role", "replica-state"
using RoleSender = std::function<void(const RoleMap&)>;
using StatusFetch = std::function<core::Result<ClusterStatus>(sqlgate::DB&)>;

// PUT /hosts/<host>/config with the map; an error is logged at WARN
// "error updating cluster state: <error>" and not retried.
RoleSender PutConfigSender(std::shared_ptr<api_client::Client> client, uint64_t host);

struct Options {
  uint64_t host_id = 0;
  // The server's settings (default: the process store), and how long the
  // one-time detection waits for them before treating them as unknown.
  showall::Store* settings = nullptr;
  core::Duration settings_wait = showall::kDefaultWait;
  // Ends that wait early at shut-down.
  core::Context shutdown = core::Context::Background();
  RoleSender role_sender;  // none: reports go nowhere (PgBouncer-less tools, tests)
  StatusFetch fetch;       // none: FetchClusterStatus
  core::Clock* clock = nullptr;  // none: the real clock (settings wait, event times)
};

class Replication {
 public:
  explicit Replication(Options opts);

  // Detects the capabilities (once) and fetches the status once.
  core::Status CheckClusterViews(sqlgate::DB& db);

  // "" before detection, then "postgres", "citus" or "citus-coordinator".
  std::string ReadRole() const;
  void SetRole(std::string role);
  void SendRole(const RoleMap& m);

  // Called with the role when settings that came after the detection gave
  // up waiting decide it, on the status task's tick: the start-up started
  // the tasks of the role it read then, and starts the Citus task of a
  // coordinator found this late. Set before CheckClusterViews.
  void OnLateRole(std::function<void(const std::string& role)> fn);

  // The task body; returns when `ticks` closes.
  void GetReplicationStatus(core::Chan<core::telemetry::Sample> metrics,
                            core::Chan<api_client::Event> events, core::Chan<core::WallTime> ticks,
                            sqlgate::DB& db, const checkin::StatePtr& state);

  // One reading through the server's status functions.
  core::Result<ClusterStatus> FetchClusterStatus(sqlgate::DB& db);

  // Capabilities (for the start-up's logs and for tests).
  common::Trilean WalReceiverView() const;
  common::Trilean WalSenders() const;

 private:
  void setCapabilities(sqlgate::DB& db);
  // Requires: detect_mu_ held. The senders capability and the role from
  // the server's settings (none known: undecided and postgres).
  void applySettings(sqlgate::DB& db, const showall::Vars& settings);
  // Settings that the detection waited for in vain are taken once they
  // arrive: kept from them for the run, a slow first SHOW ALL would leave a
  // primary's standbys uncounted and a Citus server reported as plain
  // postgres until restart. So is a Citus node count that could not be run.
  // Called by the status task on each tick.
  void completeCapabilities(sqlgate::DB& db);
  core::Result<std::string> statusQuery(sqlgate::DB& db);

  Options opts_;
  std::mutex detect_mu_;          // detection runs once, the first caller does it
  std::atomic<bool> detected_{false};
  std::atomic<bool> settings_missing_{false};  // detected without the settings
  // The Citus node count could not be run when the role was decided: the
  // status task asks again on each tick until it answers.
  std::atomic<bool> role_again_{false};
  // Written at detection under detect_mu_; when the detection could not ask,
  // by the first status fetch that needs it (the start-up's check, then the
  // task, never both at once).
  common::Trilean wal_receiver_view_;
  common::Trilean wal_senders_;        // under detect_mu_: at detection, then by the status task
  common::Trilean pg10_;  // touched only by the fetching task
  std::function<void(const std::string&)> late_role_;  // under detect_mu_
  mutable std::shared_mutex role_mu_;
  std::string role_;
};

// The state derivation and role report, kept by the task between ticks.
class RoleTracker {
 public:
  // Derives the new states from the record; when they (or the secondaries
  // count, or the role) changed, logs the role line and returns the map to
  // report.
  std::optional<RoleMap> Update(const ClusterStatus& s, const std::string& role);
  ReplicationStatus Primary() const { return primary_; }
  ReplicationStatus Secondary() const { return secondary_; }

 private:
  ReplicationStatus primary_ = 0;
  ReplicationStatus secondary_ = 0;
  int64_t secondaries_ = -1;
  std::string role_;  // the role last reported
};

// The capability of a record: senders and recovery decide it.
std::string HostCapability(const ClusterStatus& s);

}  // namespace agents::ri_rizar_oreruru::repl
