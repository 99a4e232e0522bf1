// features.h: the registry of the agent's user-visible features, each with a
// service state, a severity, an explanatory text and free attributes, and the
// task that publishes the list to the service when something changed.
//
//   auto db = features::Register("DB Connection", "connection to the monitored server");
//   db->SetStateExtra(features::kTemporaryFailure, features::kSeverityDefault, "refused");
//   db->MirrorCheckin(*checkin_state);   // or follow a task's check-in
//
// Lock order: a check-in state's mutex, then the registry's (check-in
// callbacks set feature states while holding the former).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/checkin/checkin.h"
#include "api-client/client.h"
#include "api-client/host_records.h"
#include "core/chan.h"
#include "core/clock.h"
#include "core/ts/ts.h"

namespace agents::features {

enum ServiceState : uint8_t {
  kUninitialized = 1,
  kUnsupported = 2,
  kDisabled = 3,
  kInitializing = 4,
  kCancelled = 5,
  kOk = 6,
  kSetupRequired = 7,
  kTemporaryFailure = 8,
  kFailed = 9,
};

enum ServiceStateSeverity : uint8_t {
  kSeverityDefault = 0,  // as a setter argument: the state's own default
  kSeverityInfo = 1,
  kSeverityWarn = 2,
  kSeverityError = 3,
};

// "Uninitialized" .. "Failed"; "?" for any other value.
std::string_view StateText(uint8_t state);
// "info", "warn", "error"; "?" for any other value (0 included).
std::string_view SeverityText(uint8_t severity);
// The severity a state takes when set with severity 0.
ServiceStateSeverity DefaultSeverity(uint8_t state);

class Feature {
 public:
  virtual ~Feature() = default;
  // The feature follows the state's check-ins (replacing its subscriber).
  virtual void MirrorCheckin(checkin::State& state) = 0;
  // Later "Ok" settings store this state, severity and text instead; state 1
  // removes the replacement. Panics "invalid state" outside 1..9 / 0..3.
  virtual void OverrideOkState(uint8_t state, uint8_t severity, std::string text) = 0;
  // Panics "blank attributes not allowed" for an empty name.
  virtual void SetAttribute(const std::string& name, const std::string& value) = 0;
  virtual void SetState(uint8_t state) = 0;
  // Panics "invalid state" outside 2..9 / 0..3.
  virtual void SetStateExtra(uint8_t state, uint8_t severity, std::string text) = 0;
  // Only when the current state equals (If) or differs from (IfNot) cond.
  virtual void SetStateIf(uint8_t cond, uint8_t state, uint8_t severity, std::string text) = 0;
  virtual void SetStateIfNot(uint8_t cond, uint8_t state, uint8_t severity, std::string text) = 0;
};

// One feature following several tasks' check-ins, as MirrorCheckin does for
// one, except that a task that goes on reporting "OK" does not hide another
// that is failing: whichever check-in changes, the feature shows the first
// failing status of the list ("Warn", "Error", "Timeout", "Unfinished",
// "Exited", "ExitedWarn"), else the status just written. Replaces each
// state's subscriber; the states are not kept alive by each other.
void MirrorCheckins(std::shared_ptr<Feature> feature, const std::vector<checkin::StatePtr>& states);

// Decides when the registry is published; owned by the publishing task.
class Publisher;

// One registry. The process uses Default(); tests make their own.
class Registry {
 public:
  explicit Registry(core::Clock& clock = core::RealClock());
  ~Registry();

  // A new feature in state "Uninitialized", replacing one of the same name.
  std::shared_ptr<Feature> Register(std::string name, std::string description);
  // One record per feature, ordered by name.
  std::vector<api_client::AgentFeature> Records() const;
  // The publishing task: first publication 15 s after it starts, then at
  // least 15 s apart when something changed, a failed one again 37 s later.
  // The client may be null (nothing is published). Returns when ticks close.
  void SendLoop(std::string_view agent, uint64_t host, std::shared_ptr<api_client::Client> client,
                core::Chan<core::WallTime> ticks);

  struct Impl;

 private:
  friend class Publisher;
  std::shared_ptr<Impl> impl_;
};

// The schedule of SendLoop, one tick at a time.
class Publisher {
 public:
  Publisher(Registry& registry, core::ts::Ts start);
  // The records to publish at second s (all of them), or none.
  std::optional<std::vector<api_client::AgentFeature>> OnTick(core::ts::Ts s);
  // The outcome of publishing what OnTick returned at second s.
  void Published(core::ts::Ts s, bool ok, std::vector<api_client::AgentFeature> records);
  // Nothing was published (no client): the next check in 15 s.
  void NotPublished(core::ts::Ts s);

 private:
  Registry& registry_;
  core::ts::Ts next_;
  bool settling_ = false;
  std::map<std::string, api_client::AgentFeature> last_;
};

Registry& Default();
std::shared_ptr<Feature> Register(std::string name, std::string description);
void SendLoop(std::string_view agent, uint64_t host, std::shared_ptr<api_client::Client> client,
              core::Chan<core::WallTime> ticks);

}  // namespace agents::features
