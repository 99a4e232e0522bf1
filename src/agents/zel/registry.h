// registry.h: FaultDetector, the glue between the fault detectors and the
// agent's event stream. It feeds each second's observation to every
// registered detector and keeps one open fault event per detector: opened on
// the first faulty observation, one second longer for each further one, ended
// on the first quiet one. The caller takes the new and ended events and
// forwards them, within a time budget, to the fault-file tracker and to the
// events queue.
//
//   FaultDetector fd;
//   if (auto st = fd.Register({"stall", "pile-up"}); !st) ...
//   fd.AddObservation(obs);                            // once a second
//   fd.ForwardFaults(fd.UnrecordedFaults(), faults, "tracker", fill);
//   fd.ForwardFaults(fd.EndedFaults(), events, "events", fill);
//
// One task (the fault loop) uses a FaultDetector; it has no locks.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api-client/event_records.h"
#include "core/chan.h"
#include "core/clock.h"
#include "core/result.h"
#include "core/telemetry/telemetry.h"
#include "zel/detector/detector.h"

namespace agents::zel {

// The whole time one ForwardFaults call may wait on a full queue. The fault
// loop runs once a second and must not fall behind its own ticks.
inline constexpr core::Duration kForwardBudget = std::chrono::milliseconds(500);

// An event shared between the open-fault table and the lists handed out:
// growing an open fault updates the record the caller already holds.
using EventPtr = std::shared_ptr<api_client::Event>;

// "zel: unknown detector \"NAME\"" (compare with Is).
const core::Error& ErrUnknownDetector();

// Each event's share of the budget: kForwardBudget / n, in whole nanoseconds.
core::Duration ForwardShare(size_t n);

class FaultDetector {
 public:
  // Detectors by name, each optionally followed by ":" and a configuration
  // name: "stall" ("stall:disk" selects the disk configuration, any other or
  // none the default) and "pile-up" (a configuration is ignored). On success
  // the new set replaces the old one, whose open faults are dropped; on an
  // unknown name nothing changes. Names are kept exactly as given.
  core::Status Register(const std::vector<std::string>& names);

  // Feeds one observation to every detector. True when at least one found a
  // fault in it.
  bool AddObservation(const core::telemetry::LittleObservation& obs);

  // The events opened (ended) since the last call; the lists start empty again.
  std::vector<EventPtr> UnrecordedFaults();
  std::vector<EventPtr> EndedFaults();

  // For each event in order: the hook fills it (any field), then a copy goes
  // on `out`, waiting at most its share of kForwardBudget. An event that does
  // not fit in its share is dropped with the warning "unable to send fault
  // event UUID to DESTINATION". True when every event was delivered.
  bool ForwardFaults(const std::vector<EventPtr>& events, core::Chan<api_client::Event> out,
                     std::string_view destination,
                     const std::function<void(api_client::Event&)>& hook) const;

  // The registered names, in byte order.
  std::vector<std::string> Names() const;

 private:
  std::map<std::string, std::unique_ptr<::zel::detector::Detector>> detectors_;
  std::map<std::string, EventPtr> ongoing_faults_;
  std::vector<EventPtr> unrecorded_faults_;
  std::vector<EventPtr> ended_faults_;
};

}  // namespace agents::zel
