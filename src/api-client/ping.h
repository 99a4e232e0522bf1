// ping.h: the ping and install-token endpoints.
#pragma once

#include <cstdint>
#include <string>

#include "api-client/event_records.h"
#include "api-client/response.h"

namespace api_client {

class Client;

class PingService {
 public:
  explicit PingService(Client* c) : c_(c) {}
  // HEAD /ping; a status other than 200 is the error "HTTP Status Code: "
  // and the status text.
  Reply Ping();
  // HEAD /ping?auth=1, the same way.
  Reply AuthPing();

 private:
  Reply ping(std::string_view path);
  Client* c_;
};

class InstallTokensService {
 public:
  explicit InstallTokensService(Client* c) : c_(c) {}
  // GET /installtokens; the id, hash and env as read, checked: a blank hash,
  // a hash equal to the token with a non-zero id, and an env of 0 are errors.
  ReplyOf<HostID> GetHostID();

 private:
  Client* c_;
};

}  // namespace api_client
