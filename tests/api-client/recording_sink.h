// recording_sink.h: an event sink that keeps every event it is given, for
// tests of the tasks and timers that report events.
#pragma once

#include <mutex>
#include <vector>

#include "api-client/event_sink.h"

namespace api_client::testing {

class RecordingSink : public EventSink {
 public:
  Reply Create(Event& e) override {
    std::lock_guard lk(mu_);
    events_.push_back(e);
    return {};
  }
  // The events so far, in the order given.
  std::vector<Event> Events() const {
    std::lock_guard lk(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;  // guarded by mu_
};

}  // namespace api_client::testing
