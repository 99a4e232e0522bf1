// supervisor.h: whether a supervisor started this process (then it holds the
// single-instance guarantee, and start-up takes no process lock).
#pragma once

namespace agents::options {

// The name of the variable a supervisor sets in its children's environment.
inline constexpr const char* kSupervisorVariable = "__QV_SUPERVISOR";

// True when __QV_SUPERVISOR is set and not empty; read at every call. The
// first call of the process logs "IsSupervisorChild %v" at DEBUG.
bool IsSupervisorChild();

}  // namespace agents::options
