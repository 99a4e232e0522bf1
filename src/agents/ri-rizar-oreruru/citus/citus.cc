// citus.cc: the Citus worker task.
#include "agents/ri-rizar-oreruru/citus/citus.h"

#include "agents/ri-rizar-oreruru/statements/prefix.h"
#include "core/ts/ts.h"
#include "log/log.h"

namespace agents::ri_rizar_oreruru::citus {

core::Result<NodeCounts> ReadCitusNodesState(sqlgate::DB& db) {
  int64_t nodes = 0, active = 0;
  // One query yields both counts, and the inactive one comes from subtraction: 5 rows with 3
  // active give {3, 2}.
  auto st = db.QueryRow(statements::QueryPrefix() +
                        "SELECT COUNT(*) AS nodes, SUM(isactive::int) AS active FROM pg_dist_node")
                .Scan(&nodes, &active);
  if (!st) return st.error();
  return NodeCounts{active, nodes - active};
}

void GetWorkerNodesState(core::Chan<core::telemetry::Sample> metrics,
                         core::Chan<core::WallTime> ticks, sqlgate::DB& db,
                         const checkin::StatePtr& state, uint64_t host_id) {
  while (auto tick = ticks.Receive()) {
    auto c = ReadCitusNodesState(db);
    if (!c) {
      // A failed read costs only this tick's gauges: the loop goes on and the next tick reads
      // again. state may be null, hence the check here and on success.
      if (state) state->Error("");
      logging::Warnln("Getting Citus node metrics failed:", c.error().text());
      continue;
    }
    if (state) state->Ok();
    // The sample carries the tick's time rather than the time the query finished, so a slow read
    // does not shift its timestamp.
    auto s = core::telemetry::NewSample(host_id, core::ts::FromTime(*tick));
    s.Add("pgsql.citus.workers.active.count", static_cast<double>(c->active), 'g');
    s.Add("pgsql.citus.workers.inactive.count", static_cast<double>(c->inactive), 'g');
    s.Add("pgsql.citus.workers.total.count", static_cast<double>(c->active + c->inactive), 'g');
    // A send that reports failure ends the task even while ticks is still open.
    if (!metrics.Send(std::move(s))) return;
  }
}

}  // namespace agents::ri_rizar_oreruru::citus
