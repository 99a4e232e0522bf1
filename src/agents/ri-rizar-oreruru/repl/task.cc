// task.cc: the per-second replication task: status, role reports, events and
// gauges.
#include "agents/eventreporter/eventreporter.h"
#include "agents/ri-rizar-oreruru/repl/repl.h"
#include "core/ts/ts.h"
#include "core/uuid/uuid.h"
#include "log/log.h"

namespace agents::ri_rizar_oreruru::repl {

namespace {

// Every field but the position equality and the lag, which change all the
// time on a busy standby and would flood the log.
bool sameForLog(const ClusterStatus& a, const ClusterStatus& b) {
  return a.IsInRecovery == b.IsInRecovery && a.ReplayPaused == b.ReplayPaused &&
         a.ReceiveNull == b.ReceiveNull && a.ReplayNull == b.ReplayNull &&
         a.XactReplayNull == b.XactReplayNull && a.WalRecvRunning == b.WalRecvRunning &&
         a.WalSendAvail == b.WalSendAvail && a.NumSecondaries == b.NumSecondaries;
}

}  // namespace

// Each tick takes one reading through a fixed sequence: check-in state, state log, role report,
// events, gauges. The role tracker and the event reference are locals, so they start afresh with
// each call.
void Replication::GetReplicationStatus(core::Chan<core::telemetry::Sample> metrics,
                                       core::Chan<api_client::Event> events,
                                       core::Chan<core::WallTime> ticks, sqlgate::DB& db,
                                       const checkin::StatePtr& state) {
  // Must precede the first fetch: FetchClusterStatus copies WalSendAvail from the senders
  // capability, and while that is undecided the secondaries stay uncounted at -1.
  setCapabilities(db);
  RoleTracker roles;
  ReplicationStatus reference = 0;  // the secondary state of the last event
  ClusterStatus logged;
  // With 0 the first fetched reading always differs from this baseline and is logged: without
  // senders the count is -1, with senders WalSendAvail is true.
  logged.NumSecondaries = 0;  // the "all false and zero" record
  bool first = true;

  while (auto tick = ticks.Receive()) {
    completeCapabilities(db);
    auto s = opts_.fetch(db);
    if (state) state->CondOk(s.ok());
    if (!s) {
      logging::Warnln("GetReplicationLag query failed:", s.error().text());
      // A failed reading leaves the tracker and the reference untouched, so an outage alone raises
      // no replication event.
      continue;
    }
    if (!sameForLog(*s, logged)) {
      logging::Printf("state: %s", Dump(*s));
      logged = *s;
    }
    // Update also stores the new states, so it has to run before Secondary() and Primary() are
    // read below.
    if (auto report = roles.Update(*s, ReadRole())) SendRole(*report);

    const uint32_t now = core::ts::FromTime(*tick).Seconds();
    ReplicationStatus sec = roles.Secondary();
    // The first reading only sets the reference: a standby found already stopped raises no event.
    if (first) {
      reference = sec;
      first = false;
    }
    auto event = [&](const char* title, const char* level) {
      api_client::Event ev;
      ev.Start = now;
      if (auto id = core::uuid::Rand(); id) ev.UUID = *id;
      ev.Host = opts_.host_id;
      ev.Type = title;
      ev.Message = title;
      ev.Level = level;
      eventreporter::SendEvent(events, std::move(ev));
    };
    // The reference moves only when an event is sent. For states 4, 2, 3, 4 that gives Stopped,
    // nothing for the pause, then Started, since 3 is matched only against a reference of 4.
    if (sec == 2 && (reference == 3 || reference == 4)) {
      logging::Warnln("PostgreSQL Replication Stopped");
      event("PostgreSQL Replication Stopped", "warn");
      reference = 2;
    } else if (sec == 3 && reference == 4) {
      logging::Println("PostgreSQL Replication Paused");
      event("PostgreSQL Replication Paused", "info");
      reference = 3;
    } else if (sec == 4 && (reference == 2 || reference == 3)) {
      logging::Println("PostgreSQL Replication Started");
      event("PostgreSQL Replication Started", "info");
      reference = 4;
    }

    auto sample = core::telemetry::NewSample(opts_.host_id, core::ts::Ts(now));
    bool any = false;
    if (sec >= 2 && sec <= 4 && !s->ReceiveNull && !s->ReplayNull) {
      const double lag = s->ReplLagSecs;
      // With equal positions everything received is replayed, so the time since the last
      // transaction is idle time, not delay: 2.5 s is sent as 2500000.
      if (s->Equal) {
        if (lag > 0) {
          sample.Add("pgsql.status.replication_nodata_us", lag * 1e6, 'g');
          any = true;
        }
      } else if (lag > 0) {
        sample.Add("pgsql.status.replication_delay_us", lag * 1e6, 'g');
        if (!s->ReplayPaused) sample.Add("pgsql.status.replication_nodata_us", lag * 1e6, 'g');
        any = true;
      }
    }
    if (roles.Primary() == 4 && s->NumSecondaries > 0) {
      sample.Add("pgsql.status.secondaries.count", static_cast<double>(s->NumSecondaries), 'g');
      any = true;
    }
    // A tick without gauges sends no sample; a failed send ends the task.
    if (any && !metrics.Send(std::move(sample))) return;
  }
}

}  // namespace agents::ri_rizar_oreruru::repl
