// role.h: what the role the agent connects as may read, how that role is
// named, whether usable helper functions are installed, and the two events
// that tell the user about missing privileges and exhausted connections.
//
//   auto d = role::DetectAtStart(db, opts.pg_role.empty(), role::kMinHelperVersion, stop);
//   std::string role = opts.pg_role.empty() ? d->role : opts.pg_role;   // at start-up
//   role::Capabilities caps = role::CapabilitiesOf(role);
//   bool helpers = d->helper_funcs;   // elsewhere: role::HelperFuncsAvailable(db, ...)
//   role::Privileges::Default().NeedsPrivilege("pg_stat_statements", msg, events);
//   role::HandleQueryErr(err, events, host_id);    // status pollers
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agents/eventreporter/eventreporter.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "sqlgate/sqlgate.h"

namespace agents::ri_rizar_oreruru::role {

// What a role may not do.
struct Capabilities {
  bool cant_fetch_size_metrics = false;
  bool cant_explain = false;
  bool cant_access_pg_stat_activity = false;
  bool operator==(const Capabilities&) const = default;
};

// The fixed table: "" (no recognised role), "superuser", "rds_superuser",
// "pg_monitor", "pg_read_all_stats", "heroku"; any other name may do all.
Capabilities CapabilitiesOf(std::string_view role);

// The feature-state text when EXPLAINs are off for the role.
inline constexpr char kExplainNeedsSuperuser[] =
    "EXPLAIN requires superuser or rds_superuser privileges";

// "superuser", "rds_superuser", "pg_monitor", "pg_read_all_stats" or "" from
// the roles the session user can use; "" when the query fails (logged).
std::string GetStdDbRole(sqlgate::DB& db);
// The same decision from the five counts (superuser, rds_superuser,
// pg_monitor, pg_read_all_stats, pg_stat_scan_tables), logged.
std::string ClassifyRoleCounts(int64_t super, int64_t rds, int64_t monitor, int64_t read_all_stats,
                               int64_t scan_tables);

// The oldest helper-function date the agent accepts.
inline constexpr char kMinHelperVersion[] = "20160415";
// True when quorvantide.get_func_version() answers a well-formed version
// ("PG96-20211012") whose date is not before `min_date`.
bool HelperFuncsAvailable(sqlgate::DB& db, std::string_view min_date);
// What start-up reads once: the role (when asked for, else empty) and
// whether usable helper functions are installed.
struct Detected {
  std::string role;
  bool helper_funcs = false;
};
// GetStdDbRole (when read_role) and HelperFuncsAvailable for start-up. A
// question that could not be run (the server restarting, a statement timed
// out, the connection lost) is no answer: it is asked again after the
// connect loop's waits on `clock`, its error logged when it changes, where
// the empty role and "no helpers" it gave held for the agent's life (with a
// false lacks-privileges event). Nothing once ctx (the shut-down) ended a wait.
std::optional<Detected> DetectAtStart(sqlgate::DB& db, bool read_role, std::string_view min_date,
                                      const core::Context& ctx, core::Clock& clock = core::RealClock());
// The check of one version text (logs the invalid and too-old cases).
bool HelperVersionOk(std::string_view version, std::string_view min_date);

inline constexpr char kLacksPrivilegesType[] = "PostgreSQL User Lacks Privileges";
inline constexpr char kNoConnectionsType[] = "No PostgreSQL Connections Available";
inline constexpr char kNoConnectionsMessage[] =
    "Not enough connections remaining in server to query for status metrics. Metrics will not be "
    "collected until connections become available or the maximum number available is increased.";

// The lacks-privileges events sent, one per feature for the process's life.
class Privileges {
 public:
  explicit Privileges(uint64_t host_id = 0, const core::Clock& clock = core::RealClock())
      : host_(host_id), clock_(&clock) {}
  // The process's table; its host id is set once at start-up.
  static Privileges& Default();
  void SetHostID(uint64_t host_id);

  // Queues (never waiting) one "PostgreSQL User Lacks Privileges" event per
  // feature; a feature whose event found the queue full tries again next
  // call. Returns the UUID of the feature's event, or "" when none was sent.
  std::string NeedsPrivilege(std::string_view feature, std::string_view message,
                             const std::optional<eventreporter::EventsChan>& events);

 private:
  std::mutex mu_;
  uint64_t host_;                             // guarded by mu_
  const core::Clock* clock_;
  std::map<std::string, std::string> sent_;  // feature -> event UUID; guarded by mu_
};

// A server's too-many-connections error (53300) offers one "No PostgreSQL
// Connections Available" event without waiting ("unable to send event to
// events channel" when the queue is full); other errors do nothing.
void HandleQueryErr(const core::Error& err, const std::optional<eventreporter::EventsChan>& events,
                    uint64_t host_id, const core::Clock& clock = core::RealClock());

}  // namespace agents::ri_rizar_oreruru::role
