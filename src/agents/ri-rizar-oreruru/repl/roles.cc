// roles.cc: primary and secondary states from a reading, and the role line
// and report when they change.
#include "agents/ri-rizar-oreruru/repl/repl.h"
#include "core/format.h"
#include "log/log.h"

namespace agents::ri_rizar_oreruru::repl {

std::string HostCapability(const ClusterStatus& s) {
  if (s.WalSendAvail && s.IsInRecovery) return kPrimarySecondary;
  if (s.WalSendAvail) return kPrimary;
  if (!s.IsInRecovery) return kStandalone;
  return kSecondary;
}

namespace {

std::string capabilityOf(ReplicationStatus p, ReplicationStatus s) {
  if (p < 1 || p > 4 || s < 1 || s > 4) return "";
  bool primary = p >= 2, secondary = s >= 2;
  if (primary && secondary) return kPrimarySecondary;
  if (primary) return kPrimary;
  if (secondary) return kSecondary;
  return kStandalone;
}

bool known(const std::string& c) {
  return c == kPrimarySecondary || c == kPrimary || c == kSecondary || c == kStandalone;
}

}  // namespace

std::optional<RoleMap> RoleTracker::Update(const ClusterStatus& s, const std::string& role) {
  ReplicationStatus p = s.WalSendAvail && s.NumSecondaries >= 1 ? 4 : (!s.WalSendAvail ? 1 : 2);
  ReplicationStatus sec = !s.IsInRecovery ? 1 : (!s.WalRecvRunning ? 2 : (s.ReplayPaused ? 3 : 4));
  // The role may change without the states: one decided from settings that
  // came late (postgres, then citus) is reported too, or the service would
  // keep the first one for the run.
  if (p == primary_ && sec == secondary_ && (secondaries_ < 0 || secondaries_ == s.NumSecondaries) &&
      role == role_) {
    return std::nullopt;
  }
  std::string old_cap = capabilityOf(primary_, secondary_);
  std::string new_cap = HostCapability(s);
  std::string line;
  if (!known(old_cap)) {
    line = core::Sprintf("current role: %s/%s", role, new_cap);
  } else if (old_cap == new_cap) {
    line = core::Sprintf("role %s/%s", role, new_cap);
  } else {
    line = core::Sprintf("role changed: was %s/%s and now is %s/%s", role, old_cap, role, new_cap);
  }
  if (s.IsInRecovery) {
    if (!s.WalRecvRunning) {
      line += " (replication stopped)";
    } else if (s.ReplayPaused) {
      line += " (replication paused)";
    }
  }
  if (s.WalSendAvail && s.NumSecondaries != -1) {
    line += core::Sprintf(", serving %d secondaries", s.NumSecondaries);
  }
  logging::Println(line);
  primary_ = p;
  secondary_ = sec;
  secondaries_ = s.NumSecondaries;
  role_ = role;
  return RoleMap{{"role", role}, {"replica-state", new_cap == kStandalone ? "" : new_cap}};
}

}  // namespace agents::ri_rizar_oreruru::repl
