// agents.h: the endpoints of the agents of one host: check-ins, feature
// states, the agent's configuration, profiles, logs, commands and storage.
//
// Paths take the host id in decimal and the agent's name as it is (unescaped).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api-client/body.h"
#include "api-client/host_records.h"
#include "api-client/response.h"

namespace api_client {

class Client;
using TextMap = std::map<std::string, std::string>;

class AgentsService {
 public:
  explicit AgentsService(Client* c) : c_(c) {}

  // POST /hosts/%d/agents/%s/checkin with the status.
  Reply CheckIn(uint64_t host, std::string_view agent, const AgentStatus& status);
  // POST /hosts/%d/agents/%s/features with the list.
  Reply PublishFeatures(uint64_t host, std::string_view agent,
                        const std::vector<AgentFeature>& features);
  // GET /hosts/%d/agents/%s/config carrying the compressed "{}"; the answer
  // maps option names to values.
  ReplyOf<TextMap> GetConfig(uint64_t host, std::string_view agent);
  // PUT /hosts/%d/agents/%s/config/current?version=1 with a copy of data in
  // which non-empty values of options named "secret-..." read "secret". The
  // answer, when there is one, must be a JSON object of texts; it is dropped.
  Reply ReportConfig(uint64_t host, std::string_view agent, const ConfigData& data);
  // POST /hosts/%d/agents/%s/profiles/%s with the bytes as one Base64 string.
  Reply SendProfile(uint64_t host, std::string_view agent, std::string_view kind,
                    const std::string& bytes);

  // Facilities the agent does not use.
  ReplyOf<AgentList> List(uint64_t host, std::string_view bin_set);
  ReplyOf<TextMap> Put(uint64_t host, const std::vector<Agent>& agents);
  ReplyOf<std::vector<Command>> ListCommands(uint64_t host, std::string_view agent);
  Reply UpdateCommand(uint64_t host, std::string_view agent, const Command& command);
  ReplyOf<TextMap> SetConfig(uint64_t host, std::string_view agent, const TextMap& config);
  ReplyOf<TextMap> GetCurrentConfig(uint64_t host, std::string_view agent);
  Reply SendLog(uint64_t host, std::string_view agent, int64_t id, std::unique_ptr<Source> text);
  ReplyOf<std::string> GetStorageValue(uint64_t host, std::string_view agent, std::string_view key);
  Reply SetStorageValue(uint64_t host, std::string_view agent, std::string_view key,
                        std::unique_ptr<Source> value, int64_t expiry);
  Reply DeleteStorageValue(uint64_t host, std::string_view agent, std::string_view key);

 private:
  Client* c_;
};

// The copy of a configuration report that is sent: secrets masked.
ConfigData MaskConfig(const ConfigData& data);

}  // namespace api_client
