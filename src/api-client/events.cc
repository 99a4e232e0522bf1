// events.cc: the event and assert endpoints.
#include "api-client/events.h"

#include "api-client/client.h"

namespace api_client {

// Sends one event, or a list of asserts, as a JSON POST through the shared client, first filling
// an empty event group with "system".
Reply EventsService::Create(Event& event) {
  if (event.Group.empty()) event.Group = "system";
  return c_->makeRequest("POST", "/events", nullptr, Body::Json(event), {});
}

Reply AssertsService::Create(const std::vector<Assert>& asserts) {
  return c_->makeRequest("POST", "/asserts/asserts", nullptr, Body::Json(asserts), {});
}

}  // namespace api_client
