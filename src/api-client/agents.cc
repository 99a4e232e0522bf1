// agents.cc: the agent endpoints.
#include "api-client/agents.h"

#include "api-client/client.h"

namespace api_client {
namespace {

// Joins the pieces as given, with no escaping here. `rest` brings its own leading slash and may
// carry a query: host 7, agent "zel" and "/config" give "/hosts/7/agents/zel/config".
std::string agentPath(uint64_t host, std::string_view agent, std::string_view rest = {}) {
  return core::Sprintf("/hosts/%d/agents/%s%s", host, agent, rest);
}

// One shared map, built on the first call and kept until exit, so the reference outlives every
// request that uses it as a body.
const TextMap& emptyMap() {
  static const TextMap m;
  return m;
}

}  // namespace

// The empty last argument means no target for the answer's body: the outcome is in the Reply
// alone.
Reply AgentsService::CheckIn(uint64_t host, std::string_view agent, const AgentStatus& status) {
  return c_->makeRequest("POST", agentPath(host, agent, "/checkin"), nullptr, Body::Json(status), {});
}

Reply AgentsService::PublishFeatures(uint64_t host, std::string_view agent,
                                     const std::vector<AgentFeature>& features) {
  return c_->makeRequest("POST", agentPath(host, agent, "/features"), nullptr,
                         Body::Json(features), {});
}

// This GET carries an empty JSON map as its body, unlike List and ListCommands, which pass none.
// The reply is not checked here, so the caller must look at `reply` to tell an empty configuration
// from a failed request.
ReplyOf<TextMap> AgentsService::GetConfig(uint64_t host, std::string_view agent) {
  ReplyOf<TextMap> out;
  out.reply = c_->makeRequest("GET", agentPath(host, agent, "/config"), nullptr,
                              Body::Json(emptyMap()), Target::Json(&out.value));
  return out;
}

ConfigData MaskConfig(const ConfigData& data) {
  ConfigData copy = data;
  if (!copy.Elems) return copy;
  for (auto& [name, elem] : *copy.Elems) {
    // The prefix is case-sensitive and must open the name: "secret-token" is masked,
    // "token-secret" is not. An absent or empty value stays as it is, so the report still shows
    // that nothing was set.
    if (name.size() > 6 && name.starts_with("secret-") && elem.Value && !elem.Value->empty()) {
      elem.Value = "secret";
    }
  }
  return copy;
}

Reply AgentsService::ReportConfig(uint64_t host, std::string_view agent, const ConfigData& data) {
  // Masking comes before the body is built, so the real values of "secret-" entries stay out of
  // the request.
  ConfigData masked = MaskConfig(data);
  // Gives the JSON answer somewhere to be decoded; its content is then dropped.
  TextMap answer;
  return c_->makeRequest("PUT", agentPath(host, agent, "/config/current?version=1"), nullptr,
                         Body::Json(masked), Target::Json(&answer));
}

Reply AgentsService::SendProfile(uint64_t host, std::string_view agent, std::string_view kind,
                                 const std::string& bytes) {
  core::record::Bytes b(bytes);
  return c_->makeRequest("POST", agentPath(host, agent, core::Sprintf("/profiles/%s", kind)),
                         nullptr, Body::Json(b), {});
}

ReplyOf<AgentList> AgentsService::List(uint64_t host, std::string_view bin_set) {
  std::string path = core::Sprintf("/hosts/%d/agents", host);
  // The query is put together by hand here, so the value is escaped: a "&" in it would otherwise
  // begin another parameter. An empty set leaves the parameter out.
  if (!bin_set.empty()) path += "?binSet=" + QueryEscape(bin_set);
  ReplyOf<AgentList> out;
  out.reply = c_->makeRequest("GET", path, nullptr, {}, Target::Json(&out.value));
  return out;
}

ReplyOf<TextMap> AgentsService::Put(uint64_t host, const std::vector<Agent>& agents) {
  ReplyOf<TextMap> out;
  out.reply = c_->makeRequest("PUT", core::Sprintf("/hosts/%d/agents", host), nullptr,
                              Body::Json(agents), Target::Json(&out.value));
  return out;
}

ReplyOf<std::vector<Command>> AgentsService::ListCommands(uint64_t host, std::string_view agent) {
  CommandContainer container;
  ReplyOf<std::vector<Command>> out;
  out.reply = c_->makeRequest("GET", agentPath(host, agent, "/commands"), nullptr, {},
                              Target::Json(&container));
  // The list arrives wrapped in a container. Without `Data` the result is an empty vector, the
  // same as for an empty list.
  if (container.Data) out.value = std::move(*container.Data);
  return out;
}

Reply AgentsService::UpdateCommand(uint64_t host, std::string_view agent, const Command& command) {
  // The id in the path comes from the command itself, so path and body cannot disagree: Id 12 goes
  // to "/commands/12".
  return c_->makeRequest("PUT", agentPath(host, agent, core::Sprintf("/commands/%d", command.Id)),
                         nullptr, Body::Json(command), {});
}

ReplyOf<TextMap> AgentsService::SetConfig(uint64_t host, std::string_view agent,
                                          const TextMap& config) {
  ReplyOf<TextMap> out;
  out.reply = c_->makeRequest("PUT", agentPath(host, agent, "/config"), nullptr, Body::Json(config),
                              Target::Json(&out.value));
  return out;
}

// Reads the path that ReportConfig writes to, without its version query.
ReplyOf<TextMap> AgentsService::GetCurrentConfig(uint64_t host, std::string_view agent) {
  ReplyOf<TextMap> out;
  out.reply = c_->makeRequest("GET", agentPath(host, agent, "/config/current"), nullptr,
                              Body::Json(emptyMap()), Target::Json(&out.value));
  return out;
}

// Takes over `text`, so a caller that wants to send again needs a new Source.
Reply AgentsService::SendLog(uint64_t host, std::string_view agent, int64_t id,
                             std::unique_ptr<Source> text) {
  return c_->makeRequest("POST", agentPath(host, agent, core::Sprintf("/log?id=%d", id)), nullptr,
                         StreamPlainText(std::move(text)), {});
}

ReplyOf<std::string> AgentsService::GetStorageValue(uint64_t host, std::string_view agent,
                                                    std::string_view key) {
  ReplyOf<std::string> out;
  // The value is written to the string as a binary stream, not decoded as JSON.
  out.reply = c_->makeRequest("GET", agentPath(host, agent, core::Sprintf("/storage/%s", key)),
                              nullptr, {}, WriteBinaryStream(&out.value));
  return out;
}

Reply AgentsService::SetStorageValue(uint64_t host, std::string_view agent, std::string_view key,
                                     std::unique_ptr<Source> value, int64_t expiry) {
  Params params;
  // Zero means no "expires" parameter at all; any other number, negative ones included, is sent in
  // decimal, so 3600 gives expires=3600.
  if (expiry != 0) params["expires"] = std::to_string(expiry);
  return c_->makeRequest("PUT", agentPath(host, agent, core::Sprintf("/storage/%s", key)), &params,
                         StreamBinary(std::move(value)), {});
}

Reply AgentsService::DeleteStorageValue(uint64_t host, std::string_view agent,
                                        std::string_view key) {
  return c_->makeRequest("DELETE", agentPath(host, agent, core::Sprintf("/storage/%s", key)),
                         nullptr, {}, {});
}

}  // namespace api_client
