// events.h: the event and assert endpoints.
#pragma once

#include <vector>

#include "api-client/event_records.h"
#include "api-client/response.h"

namespace api_client {

class Client;

class EventsService {
 public:
  explicit EventsService(Client* c) : c_(c) {}
  // POST /events. An empty Group is set to "system" in the caller's record
  // first (also in read-only mode), so the caller must not share the record
  // with another task during the call.
  Reply Create(Event& event);

 private:
  Client* c_;
};

class AssertsService {
 public:
  explicit AssertsService(Client* c) : c_(c) {}
  // POST /asserts/asserts with the list.
  Reply Create(const std::vector<Assert>& asserts);

 private:
  Client* c_;
};

}  // namespace api_client
