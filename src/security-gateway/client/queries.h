// queries.h: the gateway's sample operations: ping, save and fetch.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api-client/response.h"
#include "security-gateway/client/records.h"

namespace security_gateway::client {

class Client;

class QueriesService {
 public:
  explicit QueriesService(Client* c) : c_(c) {}

  // GET /queries/ping; the answer's "VAVE" must be exactly "OK", else the
  // error "unexpected ping response payload" (map and answer still returned).
  api_client::ReplyOf<std::map<std::string, std::string>> Ping();
  // POST /queries/samples with the JSON array of the records.
  api_client::ReplyOf<SaveSamplesResponse> SaveSamples(const std::vector<QuerySample>& samples);
  // GET /queries/samples/ followed by the ids joined with ",".
  api_client::ReplyOf<std::vector<QuerySample>> GetSamples(const std::vector<SampleID>& ids);
  // GetSamples of one id: none when the gateway has none, an error for more
  // than one.
  api_client::ReplyOf<std::optional<QuerySample>> GetSample(const SampleID& id);

 private:
  Client* c_;
};

}  // namespace security_gateway::client
