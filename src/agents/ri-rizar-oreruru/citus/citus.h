// citus.h: on a Citus coordinator, how many worker nodes the cluster has and
// how many are active, as gauges once a second.
#pragma once

#include <cstdint>

#include "agents/checkin/checkin.h"
#include "core/chan.h"
#include "core/result.h"
#include "core/telemetry/telemetry.h"
#include "sqlgate/sqlgate.h"

namespace agents::ri_rizar_oreruru::citus {

struct NodeCounts {
  int64_t active = 0;
  int64_t inactive = 0;
};

// Counts the coordinator's node table. An empty table sums to NULL, which
// fails the scan: no nodes is not a reading.
core::Result<NodeCounts> ReadCitusNodesState(sqlgate::DB& db);

// The task body: one reading per tick, gauges on success, a WARN line and an
// Error check-in on failure. Returns when `ticks` closes.
void GetWorkerNodesState(core::Chan<core::telemetry::Sample> metrics,
                         core::Chan<core::WallTime> ticks, sqlgate::DB& db,
                         const checkin::StatePtr& state, uint64_t host_id);

}  // namespace agents::ri_rizar_oreruru::citus
