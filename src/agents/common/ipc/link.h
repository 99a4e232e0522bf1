// link.h: the local link between the agents of one host. ConnectAgents keeps
// one pipe alive for as long as it is asked to: it serves it (passive) or
// reaches it (active), runs a fixed set of workers on every connection, starts
// over when a connection ends, and closes everything down in order on request.
//
//   auto ends = ipc::ConnectAgents(path, "connectToSniffer", /*active=*/false,
//                                  starter, {sender, collector});
//   if (!ends) Fatalln(1, ends.error().text());   // set-up failures
//   ...
//   ends->exit_request->Set();                    // ask the link to end
//   ends->exit_completed->Wait();                 // it has, and every worker returned
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agents/checkin/checkin.h"
#include "agents/common/ipc/records.h"
#include "core/chan.h"
#include "core/latch.h"
#include "core/netconn.h"
#include "core/result.h"

namespace agents::common::ipc {

// A worker's verdict on its connection.
enum class CommFuncExitcode : uint8_t {
  // This connection is finished: the link closes it, raises its restart
  // signal so the other workers on it return, and connects again once they
  // all have.
  kReconnect = 0,
  // This worker is done for good: dropped from the list; the connection stays
  // open for the others; with no worker left the link ends.
  kFinished = 1,
  // The link closes the connection, raises its restart signal and ends.
  kStop = 2,
};
inline constexpr CommFuncExitcode CommFuncReconnect = CommFuncExitcode::kReconnect;
inline constexpr CommFuncExitcode CommFuncFinished = CommFuncExitcode::kFinished;
inline constexpr CommFuncExitcode CommFuncStop = CommFuncExitcode::kStop;

// A per-connection worker. It gets the connection (valid until it returns;
// the link owns and closes it) and the connection's restart signal, which is
// only ever set; a worker that sees it set must return soon.
using CommFunc = std::function<CommFuncExitcode(core::NetConn& conn, core::Latch& restart)>;

// Runs the link body as a task of its own. Absent: a new task under the
// panic-tolerant runner with its default limits.
using TaskStarter = std::function<void(std::function<void()> body)>;

// The link's shut-down pair.
struct LinkEnds {
  // Set once by the caller to ask the link to end.
  std::shared_ptr<core::Latch> exit_request;
  // Set by the link when it has ended and every worker has returned; after
  // that no worker runs and the link touches none of their queues.
  std::shared_ptr<core::Latch> exit_completed;
};

struct LinkOptions {
  // The table the link's check-ins go to; absent: the process's.
  checkin::Table* checkins = nullptr;
  // Pause after a failed accept or dial before the next try.
  core::Duration retry_pause = std::chrono::milliseconds(250);
  // The active side's dial limit; it dials while holding the link's mutex.
  core::Duration dial_limit = std::chrono::milliseconds(100);
  // Runs one worker of a connection as a task of its own; throws
  // std::system_error when no thread can be had (the thread or memory
  // limit). Absent: a task "linkWorker". The link answers such a failure by
  // closing that connection, logging and pausing, and serves the next one.
  TaskStarter worker_starter;
  // Runs the link's watcher (it ends the link on the exit request) as a task
  // of its own; throws std::system_error when no thread can be had. Absent:
  // a task "linkWatcher". A watcher that cannot start fails the link body
  // before the link counts as run, so the runner starts the body again.
  TaskStarter watcher_starter;
};

// Starts a link on the pipe named by `socket` (a path in the run folder).
// An empty check-in name reports nothing. With no workers nothing starts and
// exit_completed is already set. Set-up happens before it returns, and its
// failures are returned for the caller to end the process with: "invalid
// socket path <path>" (a path with no folder of its own), "invalid socket
// name", "error creating run dir: <error>", the pipe's listen error.
core::Result<LinkEnds> ConnectAgents(const std::string& socket, const std::string& checkin_name,
                                     bool active, TaskStarter starter, std::vector<CommFunc> workers,
                                     LinkOptions opts = {});

// The worker that writes the records of `server_info` to each connection,
// each connection starting with its own type definitions. It returns
// kReconnect on its restart signal or a failed write (the record is lost,
// "error encoding attr:" logged) and kStop once the queue is closed. Records
// that arrive while no connection exists wait in the queue, and one taken just
// as the restart signal comes goes to the next connection: a restart loses
// nothing.
CommFunc GetMetricAgentDataSenderFunc(core::Chan<MetricAgentData> server_info);

// Accept and dial failures are counted over the link's life; only every
// 240th is logged (a sniffer that is not installed would otherwise write
// four lines a second).
inline constexpr uint32_t kFailuresPerWarning = 240;
inline bool LogsFailure(uint32_t count) { return count % kFailuresPerWarning == 0; }

// The pipe's name for a socket path: the trimmed path itself, after the check
// that the path scrubbed to one metric-name component is neither empty nor
// holds a "?" ("invalid socket name").
core::Result<std::string> ResolveSocket(const std::string& socket);

}  // namespace agents::common::ipc
