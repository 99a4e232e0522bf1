// supervisor.cc: the supervisor flag from the environment.
#include "agents/options/supervisor.h"

#include <cstdlib>
#include <mutex>

#include "log/log.h"

namespace agents::options {

bool IsSupervisorChild() {
  const char* v = std::getenv(kSupervisorVariable);
  bool child = v != nullptr && *v != '\0';
  static std::once_flag logged;
  std::call_once(logged, [child] { logging::Debugf("IsSupervisorChild %v", child); });
  return child;
}

}  // namespace agents::options
