// startup.h: the agent's main sequence: shared queues, the shutdown hook,
// the option step, the senders, the connection, the gates that decide which
// pollers run, the pollers themselves, and then a wait that never ends (the
// process ends through the signal task).
//
//   int main() { ... return agentcore::Main(); }
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "agents/checkin/checkin.h"
#include "agents/features/features.h"
#include "agents/signals/signals.h"
#include "core/polytick/polytick.h"
#include "core/result.h"

namespace api_client {
class Client;
}

namespace agents::ri_rizar_oreruru::agentcore {

// Where the processlist warning points users for the monitoring role's
// privileges.
inline constexpr char kPrivilegesDocURL[] = "https://docs.quorvantide.com/agents/postgresql/privileges";

// Runs start-up; returns only for -help/-version style listings (0).
int Main();

// The raised max-query-slots for a pg_stat_statements.max text: unchanged
// when it does not parse or slots is not below it; else m + m/10, capped at
// 102400 (logged).
int64_t AdjustQuerySlots(int64_t slots, std::string_view pg_stat_statements_max);

// Whether the replication task starts after the start-up's cluster check:
// when it passed, and when its status read could not be run at that moment
// (the server restarting, a statement timed out, the connection lost), which
// the task's own reads make again each tick; not when the server refused the
// read for good (no such function or view, no right to it).
bool PollClusterStatus(const core::Status& check);

// The sample uploader's check-in "sendQuerySamplesToAPI" (no timeout), with
// the feature "Query Samples" following its every status: in the on-host
// mode nothing else tells the service how sampling fares.
checkin::StatePtr StartUploaderCheckin(checkin::Table& table, features::Feature& query_samples);

// The statements mode's sampler starts its check-in "GetSamples" beside the
// uploader's: "Query Samples" then follows both, and the sampler's "OK" every
// second does not cover a failing upload (nor the other way round).
checkin::StatePtr StartSamplerCheckin(checkin::Table& table, std::shared_ptr<features::Feature> query_samples,
                                      const checkin::StatePtr& uploader);

// The host description update: when the service's record of the host was
// discovered or named after the server, its description becomes the server's
// version text (server_version; none for a PgBouncer) and " listening on "
// the binding. Failures are logged at DEBUG only.
void UpdateHostDescription(api_client::Client& api, uint64_t host, std::string_view binding,
                           const std::function<core::Result<std::string>()>& server_version);

// What the shutdown hook stops, closes and waits for. The hook binds these to
// the process-wide ticker and queues; tests bind them to a manual ticker and
// record the order.
struct ShutdownSteps {
  core::polytick::Ticker ticker;             // stopped, then waited for
  std::function<void()> close_sniffer_link;  // on a task of its own, beside the ticker
  std::function<void()> cancel_connect;
  // Optional, right after the ticker's stop: lets go of the ticker for the
  // tasks whose ticks pace their requests to the service (the event
  // reporter, the check-ins, the feature states, the settings uploader, the
  // host tag synchroniser, the digest queue, the sample uploader), one of
  // which may be under way (up to the client's time limit) when the ticks
  // end. Of these the event reporter, the digest queue and the sample
  // uploader have more to send at the end: join_ticker_tasks waits for them;
  // the others end with their request, or with the process.
  std::function<void()> release_service_senders;
  // Optional, next: closes the events queue. The reporter reads it no more
  // once its ticks end, so a poller waiting for room in a full queue (events
  // not yet delivered to a service that does not answer) would wait for
  // ever and hold the ticker's finish; its event is dropped instead.
  std::function<void()> close_events;
  std::function<void()> close_digest_queue;  // after the ticker finished
  std::function<void()> close_samples;
  std::function<void()> wait_handle_samples;
  std::function<void()> close_metrics;
  std::function<void()> wait_send_to_aggr;
  std::function<void()> wait_connect_exited;
  // Optional, last of all: joins the tasks that ended with their ticker
  // subscriptions (fault tracker, digest queue) and waits for the event
  // reporter and the sample uploader, so the process does not exit with
  // finished threads never joined. The digest queue's last request, the
  // reporter's sends and the uploader's posts may still be out, and nothing
  // else waits behind them.
  std::function<void()> join_ticker_tasks;
};

// The hook's sequence; the stage names what it waits for (first the ticker,
// whose text lists the subscriptions still holding it back). Returns true.
bool RunShutdown(const ShutdownSteps& steps, agents::signals::Progress& stage);

// "ticker stopped=yes subscriptions=[a b]": what a shutdown that timed out
// while waiting for the ticker writes in its exit line.
std::string TickerStageText(const core::polytick::Ticker& ticker);

}  // namespace agents::ri_rizar_oreruru::agentcore
