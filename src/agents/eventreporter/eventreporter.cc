// eventreporter.cc: the reporter task, the throttle of repeating event types
// and the retry task of durable ones.
#include "agents/eventreporter/eventreporter.h"

#include "core/panic.h"
#include "core/select.h"
#include "core/task.h"
#include "core/timer.h"
#include "log/log.h"

namespace agents::eventreporter {

using api_client::Event;

EventsChan NewEventsChan() { return EventsChan(kEventsCapacity); }

void Registry::RegisterThrottle(std::string type) {
  std::lock_guard lk(mu_);
  throttled_.insert(std::move(type));
}
void Registry::RegisterDurable(std::string type) {
  std::lock_guard lk(mu_);
  durable_.insert(std::move(type));
}
bool Registry::IsThrottled(const std::string& type) const {
  std::lock_guard lk(mu_);
  return throttled_.count(type) != 0;
}
bool Registry::IsDurable(const std::string& type) const {
  std::lock_guard lk(mu_);
  return durable_.count(type) != 0;
}
bool Registry::HasDurable() const {
  std::lock_guard lk(mu_);
  return !durable_.empty();
}

Registry& DefaultRegistry() {
  static Registry* r = new Registry();
  return *r;
}

void RegisterThrottle(std::string type) { DefaultRegistry().RegisterThrottle(std::move(type)); }

bool SendEvent(const std::optional<EventsChan>& events, Event event) {
  if (!events) return false;
  EventsChan q = *events;  // a handle on the same queue
  if (!q.TrySend(std::move(event))) {
    logging::Debug("Unable to send event - events channel full.");
    return false;
  }
  return true;
}

void Throttle::Offer(Event event) {
  std::string type = event.Type;
  reports_[type].event = std::move(event);
}

std::vector<Event> Throttle::Tick(core::WallTime t, bool ticks_closed) {
  std::vector<Event> due;
  for (auto& [type, r] : reports_) {
    // A tick before the last send means the wall clock was set back: how long
    // ago that send was is unknown, and waiting for the clock to come back to
    // it would silence the type for as long as the clock had run ahead.
    const bool clock_went_back = r.last_sent && t < *r.last_sent;
    if (r.event && (ticks_closed || !r.last_sent || clock_went_back || t - *r.last_sent > period_)) {
      due.push_back(std::move(*r.event));
      r.last_sent = t;
    }
    r.event.reset();
  }
  return due;
}

namespace {

// Sends one event; true when the call reported no error. The HTTP status is
// not examined: the service answers events with 200 or not at all.
bool sendOne(api_client::EventSink* client, Event& e) {
  if (!client) {
    logging::Warnln("error sending event to API:", "no API client");
    return false;
  }
  api_client::Reply r = client->Create(e);
  if (r.error) {
    logging::Warnln("error sending event to API:", *r.error);
    return false;
  }
  logging::Printf("created event %s/%d (%s)", e.UUID, e.Start, e.Type);
  return true;
}

// Keeps the latest undelivered event of each durable type and retries them
// every period until delivered or until the queue closes. The retries keep
// their own beat: the timer is re-armed only when it fires, so events that
// keep arriving cannot put off the retry of the stored ones.
void durableTask(std::shared_ptr<api_client::EventSink> client, EventsChan queue,
                 core::Duration period, core::Clock* clock, core::Latch* finished) {
  std::map<std::string, Event> stored;
  bool open = true;
  auto retry = std::make_unique<core::Timer>(period, *clock);
  while (open) {
    bool fired = false;
    core::Select()
        .Recv(queue,
              [&](std::optional<Event> e) {
                if (!e) {
                  open = false;
                  return;
                }
                if (!sendOne(client.get(), *e)) stored[e->Type] = std::move(*e);
              })
        .Done(retry->Fired(),
              [&] {
                fired = true;
                for (auto it = stored.begin(); it != stored.end();) {
                  it = sendOne(client.get(), it->second) ? stored.erase(it) : std::next(it);
                }
              })
        .Wait();
    if (fired) retry = std::make_unique<core::Timer>(period, *clock);
  }
  // The timer lives on the caller's clock: it goes before the caller hears
  // that this task is done and may let the clock go.
  retry.reset();
  finished->Set();
}

}  // namespace

void ReportEvents(std::shared_ptr<api_client::EventSink> client, EventsChan events,
                  core::Chan<core::WallTime> ticks, core::Duration resend_period, core::Latch* done,
                  const ReportOptions& opts) {
  const Registry& registry = opts.registry ? *opts.registry : DefaultRegistry();
  core::Clock* clock = opts.clock ? opts.clock : &core::RealClock();

  std::optional<EventsChan> durable;
  auto durable_done = std::make_shared<core::Latch>();
  if (registry.HasDurable()) {
    durable.emplace(1);
    core::StartTask("durableEvents", [client, q = *durable, p = opts.durable_retry, clock,
                                      durable_done] {
      durableTask(client, q, p, clock, durable_done.get());
    });
  }
  auto toDurable = [&](Event e) {
    if (!durable) core::Panic("Event registered after ReportEvents");
    durable->Send(std::move(e));
  };

  Throttle throttle(resend_period);
  bool events_open = true;
  bool ticks_open = true;
  auto onTick = [&](core::WallTime t, bool closed) {
    for (Event& e : throttle.Tick(t, closed)) {
      if (registry.IsDurable(e.Type)) {
        toDurable(std::move(e));
      } else {
        sendOne(client.get(), e);
      }
    }
  };

  while (ticks_open) {
    core::Select sel;
    if (events_open) {
      sel.Recv(events, [&](std::optional<Event> e) {
        if (!e) {
          events_open = false;
          return;
        }
        if (registry.IsThrottled(e->Type)) {
          throttle.Offer(std::move(*e));
        } else if (registry.IsDurable(e->Type)) {
          toDurable(std::move(*e));
        } else {
          sendOne(client.get(), *e);
        }
      });
    }
    sel.Recv(ticks, [&](std::optional<core::WallTime> t) {
      if (!t) {
        ticks_open = false;
        onTick(clock->Now(), /*closed=*/true);
        return;
      }
      onTick(*t, /*closed=*/false);
    });
    sel.Wait();
  }

  if (durable) {
    durable->Close();
    durable_done->Wait();
  }
  if (done) done->Set();
}

}  // namespace agents::eventreporter
