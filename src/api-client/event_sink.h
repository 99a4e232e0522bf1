// event_sink.h: where an event goes. The reporting tasks and the action
// timers take this one-operation interface instead of the whole client, so a
// timer can be given a sink of its own and a test a recording one.
#pragma once

#include <memory>
#include <utility>

#include "api-client/client.h"
#include "api-client/event_records.h"
#include "api-client/response.h"

namespace api_client {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // As EventsService::Create: may set an empty Group in the caller's record.
  virtual Reply Create(Event& event) = 0;
};

// The events service of a client, kept alive by the sink.
inline std::shared_ptr<EventSink> EventSinkOf(std::shared_ptr<Client> client) {
  class ClientSink : public EventSink {
   public:
    explicit ClientSink(std::shared_ptr<Client> c) : c_(std::move(c)) {}
    Reply Create(Event& event) override { return c_->Events.Create(event); }

   private:
    std::shared_ptr<Client> c_;
  };
  if (!client) return nullptr;
  return std::make_shared<ClientSink>(std::move(client));
}

}  // namespace api_client
