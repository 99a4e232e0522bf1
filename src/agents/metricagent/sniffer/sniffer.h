// sniffer.h: the agent's end of the sniffer's query-sample flow. In on-host
// mode a sniffer agent on the same host watches the server's traffic and
// sends each sampled query execution over the local link; this agent serves
// that link, reads the samples, applies the sampling switch and the caller's
// hook, and hands them to the samples queue without ever waiting for room.
//
//   sniffer::CtsCloser closer;
//   auto ends = sniffer::ConnectToSniffer(cfg, {
//       ipc::GetMetricAgentDataSenderFunc(server_info),          // settings out
//       sniffer::CollectorWorker(samples, {.hook = fillClientMeta})});  // samples in
//   if (!ends) common::Fatalln(1, ends.error().text());
//   closer.Store(*ends);
//   ...                                  // shut-down, in a task of its own:
//   closer.Close();                      // the link has ended, no collector runs
//   samples.Close();                     // only now
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agents/checkin/checkin.h"
#include "agents/common/ipc/link.h"
#include "api-client/event_records.h"
#include "core/chan.h"
#include "core/netconn.h"
#include "core/result.h"

namespace agents::metricagent::sniffer {

// A sample on the samples queue belongs to the queue's consumer once sent.
using QuerySamplePtr = std::unique_ptr<api_client::QuerySample>;
using SampleQueue = core::Chan<QuerySamplePtr>;
// May change a freshly read sample in place before it is queued; runs on the
// collector's task, one sample at a time.
using Hook = std::function<void(api_client::QuerySample*)>;

// Where and how the link runs. The start-up fills it from its options.
struct SnifferConfig {
  std::string run_dir;   // option run-dir
  std::string program;   // the program's name, "ri-rizar-oreruru"
  uint64_t host_id = 0;  // option host-id
  // Runs the link body; the start-up passes its restarting starter (with the
  // robust-rate and robust-timeout limits). Absent: the panic-tolerant runner
  // with its default limits.
  common::ipc::TaskStarter starter;
  checkin::Table* checkins = nullptr;  // absent: the process's table
};

// <run_dir>/<program>_<host_id>/ipc, cleaned. The folder is made when
// missing; no file but the socket itself is ever made at the path.
std::string SocketPath(const SnifferConfig& cfg);

// Serves the sniffer's link (passive mode, check-in "connectToSniffer") with
// the given workers. Set-up failures are returned; the agent ends the process
// with them (FATAL, status 1).
core::Result<common::ipc::LinkEnds> ConnectToSniffer(const SnifferConfig& cfg,
                                                     std::vector<common::ipc::CommFunc> workers);

struct CollectOptions {
  // Wait for room on the samples queue; this program never does.
  bool blocking = false;
  Hook hook;
  // True while samples are to be read and dropped: the option
  // disable-sampling is set and the runtime sampling switch is off.
  std::function<bool()> drop_samples;
  checkin::Table* checkins = nullptr;  // absent: the process's table
};

// Reads samples from one connection until reading fails (the sniffer went
// away, the link closed the connection, malformed input), reporting under the
// check-in "collectQuerySamples": "Started", then "OK" or "Error" per sample,
// "Exited" on every way out.
void CollectQuerySamples(core::NetConn& conn, SampleQueue samples, const CollectOptions& opts);

// The collector as a link worker: CollectQuerySamples, then kReconnect, so
// the other workers of the connection return too.
common::ipc::CommFunc CollectorWorker(SampleQueue samples, CollectOptions opts);

// Holds one link's shut-down pair so that the shut-down task can end the link
// and wait for it. Store and Close may come from different tasks.
class CtsCloser {
 public:
  // After Close, the link stored is ended at once (and waited for): a stop
  // that came while the start-up was still making the link must not leave
  // it running, nor its socket file in the run folder.
  void Store(common::ipc::LinkEnds ends);
  // Asks the stored link to end and waits until it has and every worker has
  // returned; with nothing stored (off-host mode, or not yet) returns at
  // once. Always ok. Called at most once for a stored link.
  core::Status Close();

 private:
  std::mutex mu_;
  bool closed_ = false;                                  // guarded by mu_
  std::shared_ptr<const common::ipc::LinkEnds> ends_;  // guarded by mu_
};

}  // namespace agents::metricagent::sniffer
