// eventreporter.h: the task that drains the agent's events queue and delivers
// each event to the service, sending event types that a condition can raise
// over and over at most once per resend period.
//
//   auto events = eventreporter::NewEventsChan();
//   eventreporter::RegisterThrottle("Database Connection Error");
//   core::StartTask("sendEvents", [=] {
//     eventreporter::ReportEvents(api_client::EventSinkOf(client), events, sub.C(), 1h);
//   });
//   eventreporter::SendEvent(events, std::move(ev));   // never waits
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api-client/event_records.h"
#include "api-client/event_sink.h"
#include "core/chan.h"
#include "core/clock.h"
#include "core/latch.h"

namespace agents::eventreporter {

using EventsChan = core::Chan<api_client::Event>;

// Room for a burst of events while a delivery is under way; producers never
// wait, so beyond this they drop.
inline constexpr size_t kEventsCapacity = 40;
inline constexpr core::Duration kDefaultResendPeriod = std::chrono::hours(1);
inline constexpr core::Duration kDurableRetryPeriod = std::chrono::seconds(60);

EventsChan NewEventsChan();

// Which event types are throttled ("common") and which are retried until
// delivered ("durable"). Filled before the reporter starts.
class Registry {
 public:
  void RegisterThrottle(std::string type);
  void RegisterDurable(std::string type);
  bool IsThrottled(const std::string& type) const;
  bool IsDurable(const std::string& type) const;
  bool HasDurable() const;

 private:
  mutable std::mutex mu_;
  std::set<std::string> throttled_;  // guarded by mu_
  std::set<std::string> durable_;    // guarded by mu_
};

// The process's registry. No part of the agent registers durable types.
Registry& DefaultRegistry();
void RegisterThrottle(std::string type);

// Queues the event without waiting. False with no queue, or when the queue is
// full (the event is dropped; logged at DEBUG only, since a flood of events
// would otherwise flood the log too).
bool SendEvent(const std::optional<EventsChan>& events, api_client::Event event);

// The pending state of the throttled types, owned by the reporter task.
class Throttle {
 public:
  explicit Throttle(core::Duration resend_period) : period_(resend_period) {}
  // The event becomes the pending one of its type.
  void Offer(api_client::Event event);
  // The pending events due at tick t (every pending one when the ticks have
  // ended), in type order. Every pending event is cleared, due or not: one
  // that arrived within the period after its type's last send is dropped. A
  // tick before the type's last send (the wall clock was set back) finds its
  // pending event due.
  std::vector<api_client::Event> Tick(core::WallTime t, bool ticks_closed);

 private:
  struct Report {
    std::optional<api_client::Event> event;
    std::optional<core::WallTime> last_sent;
  };
  core::Duration period_;
  std::map<std::string, Report> reports_;
};

struct ReportOptions {
  const Registry* registry = nullptr;  // none: DefaultRegistry()
  core::Clock* clock = nullptr;        // none: the real clock
  core::Duration durable_retry = kDurableRetryPeriod;
};

// The reporter task. Returns once the tick channel closes, after sending what
// is pending and stopping the durable retries; then sets `done` if given.
void ReportEvents(std::shared_ptr<api_client::EventSink> client, EventsChan events,
                  core::Chan<core::WallTime> ticks, core::Duration resend_period,
                  core::Latch* done = nullptr, const ReportOptions& opts = {});

}  // namespace agents::eventreporter
