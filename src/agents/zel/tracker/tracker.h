// tracker.h: Tracker, the exchange of fault events between the agents of one
// host through files in a shared folder. Its writer task writes each new
// fault of this agent as a fault file; its reader task watches the folder for
// the other agents' fault files, hands the recent ones to this agent once,
// and deletes every one of them about 5 seconds after first seeing it. The
// rename from ".tmp" is the only coordination between agents.
//
//   Tracker t({.NotifyDir = log_dir, .Interlude = 120s,
//              .FaultFileName = "ri-rizar-oreruru-%s.fault", .Host = host,
//              .AgentName = "ri-rizar-oreruru"});
//   t.Start(ticker.Subscribe("faultTracker1"), ticker.Subscribe("faultTracker2"),
//           new_faults, foreign_faults);
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "agents/checkin/checkin.h"
#include "api-client/event_records.h"
#include "core/chan.h"
#include "core/clock.h"
#include "core/polytick/polytick.h"
#include "core/result.h"
#include "core/task.h"

namespace agents::zel::tracker {

// How long after first seeing another agent's fault file the reader deletes
// it: long enough for every agent of the host to have read it on one of its
// one-second ticks.
inline constexpr core::Duration kDeleteAfter = std::chrono::seconds(5);

struct Config {
  std::string NotifyDir;        // the shared folder (the log folder)
  core::Duration Interlude{};   // how long a fault stays news
  std::string FaultFileName;    // one "%s", replaced by the event's id
  uint64_t Host = 0;            // kept for the record; not used here
  std::string AgentName;        // names holding it are this agent's own files
};

// How the reader looks at and reads one fault file; tests stand in for a
// host that runs short of descriptors or memory.
struct Options {
  std::function<core::Result<std::string>(const std::string& path)> read_file;  // absent: ReadFaultFile
  std::function<core::Result<core::WallTime>(const std::string& path)> mod_time;  // absent: lstat's
};

class Tracker {
 public:
  // `checkins` is the table the two tasks report to (the process table in
  // the agent).
  explicit Tracker(Config config, checkin::Table& checkins = checkin::Default(),
                   Options options = {});
  // Stops the tasks and waits for them.
  ~Tracker();
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  // Starts the writer ("tracker.recordFaults": events from `in` become fault
  // files) and the reader ("tracker.detectFaults": other agents' faults go on
  // `out`, never waiting), each under the panic-tolerant runner on its
  // default limits, with every absorbed panic logged at WARN. Ending
  // either task (its subscription or queue closed) ends the other. Once only.
  void Start(core::polytick::Subscriber writer_ticks, core::polytick::Subscriber reader_ticks,
             core::Chan<api_client::Event> in, core::Chan<api_client::Event> out);
  // Closes the reader's subscription, which ends both tasks.
  void Stop();
  // Waits until both tasks have ended.
  void Wait();

  // The writer's step for one event, `now` being the latest tick (the zero
  // time before the first): an event whose start lies more than the
  // interlude before now is dropped; any other becomes a fault file.
  // Failures are logged and the event is not retried.
  void RecordFault(const api_client::Event& e, core::WallTime now) const;

  // The reader's step for one tick at `now`. A folder that cannot be listed
  // is returned as the error (the task reports it in its check-in). A file
  // that cannot be read for want of descriptors or memory is tried again on
  // the next tick (logged once) for as long as it is news.
  core::Status DetectFaults(core::WallTime now, core::Chan<api_client::Event>& out);

  // The files seen and when first seen, by name.
  std::map<std::string, core::WallTime> FaultsSeen() const;
  const Config& config() const { return config_; }

 private:
  void writerTask(core::Chan<api_client::Event> in);
  void readerTask(core::Chan<api_client::Event> out);

  const Config config_;
  checkin::Table& checkins_;
  const Options options_;
  mutable std::mutex mu_;  // guards faults_seen_ for FaultsSeen(); the reader is its only writer
  std::map<std::string, core::WallTime> faults_seen_;
  // Known files whose removal failed (a read-only folder, one this user may
  // not delete from): tried again each tick, logged once. Guarded by mu_.
  std::set<std::string> undeletable_;
  // New files whose read failed for want of descriptors or memory: read
  // again each tick, logged once. Guarded by mu_.
  std::set<std::string> unread_;
  std::optional<core::polytick::Subscriber> writer_subs_;
  std::optional<core::polytick::Subscriber> subs_;
  bool started_ = false;
  core::Task writer_, reader_;
};

}  // namespace agents::zel::tracker
