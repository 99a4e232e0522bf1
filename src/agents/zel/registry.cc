// registry.cc: detectors by name, open fault events and their forwarding.
#include "agents/zel/registry.h"

#include <algorithm>

#include "core/format.h"
#include "core/uuid/uuid.h"
#include "log/log.h"
#include "zel/detector/pile_up/pile_up.h"
#include "zel/detector/stall/stall.h"

namespace agents::zel {

namespace {

using DetectorPtr = std::unique_ptr<::zel::detector::Detector>;

// Nothing for an unknown name. A name with more than one ":" is taken whole
// as a detector name, and no detector has a ":" in its name.
DetectorPtr makeDetector(std::string_view name) {
  // "stall:disk" splits into detector "stall" and config "disk"; plain "stall" leaves the config
  // empty.
  std::string_view detector = name;
  std::string_view config;
  if (std::count(name.begin(), name.end(), ':') == 1) {
    size_t colon = name.find(':');
    detector = name.substr(0, colon);
    config = name.substr(colon + 1);
  }
  if (detector == "stall") {
    // Any other config gets the default stall detector rather than an error.
    if (config == "disk") return ::zel::detector::stall::New(::zel::detector::stall::DiskConfig());
    return ::zel::detector::stall::New();
  }
  if (detector == "pile-up") return std::make_unique<::zel::detector::pile_up::Detector>();
  return nullptr;
}

}  // namespace

const core::Error& ErrUnknownDetector() {
  static const core::Error e = core::Error::Sentinel("zel: unknown detector");
  return e;
}

// The division rounds down, so the shares together do not exceed the budget: a count of 10 over 3
// events gives 3 each. Zero events would divide by zero, hence the early return.
core::Duration ForwardShare(size_t n) {
  if (n == 0) return kForwardBudget;
  return core::Duration(kForwardBudget.count() / static_cast<int64_t>(n));
}

core::Status FaultDetector::Register(const std::vector<std::string>& names) {
  // Built aside first, so an unknown name leaves the current detectors and open faults as they
  // were. The full name is the key: "stall" and "stall:disk" run side by side with separate
  // events.
  std::map<std::string, DetectorPtr> detectors;
  for (const auto& name : names) {
    auto d = makeDetector(name);
    if (!d) return ErrUnknownDetector().WrapAs(core::Sprintf("zel: unknown detector %q", name));
    detectors[name] = std::move(d);
  }
  detectors_ = std::move(detectors);
  // An open fault of a detector that is gone could never end.
  std::erase_if(ongoing_faults_, [&](const auto& kv) { return !detectors_.count(kv.first); });
  return core::Ok();
}

// Each detector has at most one open event. A fault seen in three observations in a row and gone
// in the fourth gives one event with Duration 3 and the highest severity as Score, listed as
// unrecorded at the first and as ended at the fourth. The result is true for a continuing fault as
// well as a new one.
bool FaultDetector::AddObservation(const core::telemetry::LittleObservation& obs) {
  bool any = false;
  for (auto& [name, detector] : detectors_) {
    auto fault = detector->Update(obs.Throughput, obs.Concurrency);
    auto open = ongoing_faults_.find(name);
    if (!fault) {
      if (open != ongoing_faults_.end()) {
        ended_faults_.push_back(open->second);
        ongoing_faults_.erase(open);
      }
      continue;
    }
    any = true;
    fault->Duration = 1;
    if (open != ongoing_faults_.end()) {
      // Changed in place through the shared pointer, so whoever took the event from
      // UnrecordedFaults sees its score and duration grow.
      api_client::Event& e = *open->second;
      e.Score = std::max(e.Score, fault->Severity);
      e.Duration += 1;
      continue;
    }
    auto e = std::make_shared<api_client::Event>();
    e->Start = obs.Timestamp.Seconds();
    auto id = core::uuid::Rand();
    if (id) {
      e->UUID = std::move(*id);
    } else {
      // The event still counts the fault; only its file cannot be named.
      logging::Warnf("fault event of %s has no id: %v", name, id.error());
    }
    e->Category = name;
    e->Duration = static_cast<double>(fault->Duration);
    e->Score = fault->Severity;
    ongoing_faults_[name] = e;
    unrecorded_faults_.push_back(std::move(e));
  }
  return any;
}

// Hands the list over and leaves an empty one, so an event is returned once.
std::vector<EventPtr> FaultDetector::UnrecordedFaults() { return std::exchange(unrecorded_faults_, {}); }

std::vector<EventPtr> FaultDetector::EndedFaults() { return std::exchange(ended_faults_, {}); }

bool FaultDetector::ForwardFaults(const std::vector<EventPtr>& events,
                                  core::Chan<api_client::Event> out, std::string_view destination,
                                  const std::function<void(api_client::Event&)>& hook) const {
  if (events.empty()) return true;
  // Splitting the budget keeps a full queue from holding the caller for a whole budget per event.
  core::Duration share = ForwardShare(events.size());
  bool all = true;
  for (const auto& e : events) {
    // The hook works on the shared event before the copy is made, so its changes are both sent and
    // kept.
    if (hook) hook(*e);
    // The queue gets a snapshot, which later observations do not alter.
    api_client::Event copy = *e;
    // The deadline starts after the hook, and time left over by one event is not passed on to the
    // next. A failed send does not stop the remaining events.
    auto st = out.SendUntil(copy, std::chrono::steady_clock::now() + share);
    if (st != core::RecvStatus::kOk) {
      logging::Warnf("unable to send fault event %v to %s", e->UUID, destination);
      all = false;
    }
  }
  return all;
}

std::vector<std::string> FaultDetector::Names() const {
  std::vector<std::string> out;
  for (const auto& [name, d] : detectors_) out.push_back(name);
  return out;
}

}  // namespace agents::zel
