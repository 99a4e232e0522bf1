// dbstatus.cc: the metrics checkpoint behind its own mutex.
#include "agents/dbstatus/dbstatus.h"

#include <mutex>

namespace agents::dbstatus {
namespace {

std::mutex& mu() {
  static std::mutex m;
  return m;
}
core::WallTime& checkpoint() {
  static core::WallTime t{};
  return t;
}

}  // namespace

void SetCheckPoint(core::Clock& clock) {
  auto now = clock.Now();
  std::lock_guard lk(mu());
  checkpoint() = now;
}

core::WallTime CheckPoint() {
  std::lock_guard lk(mu());
  return checkpoint();
}

}  // namespace agents::dbstatus
