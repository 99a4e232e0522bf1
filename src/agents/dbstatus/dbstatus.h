// dbstatus.h: the time of the last metrics checkpoint, stored by the
// per-second query metrics after each sample they send (nothing reads it yet;
// it is there for a health view).
#pragma once

#include "core/clock.h"

namespace agents::dbstatus {

// Stores the clock's current time. Safe from any task.
void SetCheckPoint(core::Clock& clock = core::RealClock());
// The stored time; the zero time before the first checkpoint.
core::WallTime CheckPoint();

}  // namespace agents::dbstatus
