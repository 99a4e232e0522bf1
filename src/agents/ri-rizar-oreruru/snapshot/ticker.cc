// ticker.cc: the task that forwards a tick only after a successful clear.
#include "agents/common/errlogger.h"
#include "agents/ri-rizar-oreruru/snapshot/snapshot.h"

namespace agents::ri_rizar_oreruru::snapshot {

void ClearPgStatSnapshotTicker(core::Chan<core::WallTime> in, sqlgate::DB& db,
                               core::Chan<core::WallTime> out, Clearer& clearer,
                               const checkin::StatePtr& state, const core::Clock& clock) {
  auto errs = common::ErrLogger("clearPgStatSnapshot:", core::Duration(0), /*sticky=*/false, clock);
  while (auto tick = in.Receive()) {
    auto st = clearer.Clear(db);
    if (!st) {
      // The pollers get no tick until a clear succeeds again: their reads
      // would otherwise see the snapshot we failed to discard.
      if (state) state->Error(st.error().text());
    } else {
      if (state) state->Ok();
      core::WallTime t = *tick;
      if (auto newer = in.TryReceive()) t = *newer;
      // Waits for the manual ticker, so the pollers never run more than one
      // tick behind the clear that preceded it.
      if (!out.Send(t)) return;
    }
    errs.Update(st);
  }
}

}  // namespace agents::ri_rizar_oreruru::snapshot
