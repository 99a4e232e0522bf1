// queries.cc: the gateway's sample operations.
#include "security-gateway/client/queries.h"

#include "core/format.h"
#include "security-gateway/client/client.h"

namespace security_gateway::client {

using api_client::Body;
using api_client::ReplyOf;
using api_client::Target;

// Turns each sample operation into one request through c_, decoding the JSON answer into the value
// of a ReplyOf while its reply carries the outcome, so callers check reply before they use value;
// GetSample sends nothing itself but narrows what GetSamples brings back.
ReplyOf<std::map<std::string, std::string>> QueriesService::Ping() {
  ReplyOf<std::map<std::string, std::string>> out;
  out.reply = c_->makeRequest("GET", "/queries/ping", nullptr, Body(), Target::Json(&out.value));
  // The request's own error goes back first; otherwise the payload check would replace it with a
  // less useful one.
  if (!out.reply.ok()) return out;
  auto it = out.value.find("VAVE");
  if (it == out.value.end() || it->second != "OK") {
    out.reply.error = core::Error("unexpected ping response payload");
  }
  return out;
}

ReplyOf<SaveSamplesResponse> QueriesService::SaveSamples(const std::vector<QuerySample>& samples) {
  ReplyOf<SaveSamplesResponse> out;
  out.reply = c_->makeRequest("POST", "/queries/samples", nullptr, Body::Json(samples),
                              Target::Json(&out.value));
  return out;
}

ReplyOf<std::vector<QuerySample>> QueriesService::GetSamples(const std::vector<SampleID>& ids) {
  std::string joined;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) joined += ',';
    joined += ids[i];
  }
  ReplyOf<std::vector<QuerySample>> out;
  out.reply = c_->makeRequest("GET", "/queries/samples/" + joined, nullptr, Body(),
                              Target::Json(&out.value));
  return out;
}

ReplyOf<std::optional<QuerySample>> QueriesService::GetSample(const SampleID& id) {
  auto many = GetSamples({id});
  ReplyOf<std::optional<QuerySample>> out;
  out.reply = std::move(many.reply);
  if (!out.reply.ok()) return out;
  // An empty list takes neither branch: the reply stays ok and value stays nullopt, which is how a
  // caller tells an unknown id from a failed request.
  if (many.value.size() == 1) {
    out.value = std::move(many.value[0]);
  } else if (many.value.size() > 1) {
    out.reply.error = core::Error(core::Sprintf("expected 1 sample and got %d", many.value.size()));
  }
  return out;
}

}  // namespace security_gateway::client
