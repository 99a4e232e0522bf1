// hosts.cc: the host endpoints.
#include "api-client/hosts.h"

#include "api-client/client.h"
#include "core/ascii.h"

namespace api_client {
namespace {

// Builds the path, body and answer target of each host call and hands them to the client's
// makeRequest, whose reply goes back to the caller with any decoded value beside it. Paths are
// joined as plain text without escaping: host 7 with "/tags" gives "/hosts/7/tags", and with no
// rest "/hosts/7". Calls that need a host type refuse an empty one before any request is made. The
// service holds only a plain pointer to the client, so the client must outlive it.
std::string hostPath(uint64_t host, std::string_view rest = {}) {
  return core::Sprintf("/hosts/%d%s", host, rest);
}

// Encodes as "{}", the body the two GET calls below send.
const TextMap& emptyMap() {
  static const TextMap m;
  return m;
}

}  // namespace

ReplyOf<std::vector<Host>> HostsService::List(const std::vector<Params>& filters) {
  Params params;
  for (const auto& f : filters) {
    for (const auto& [k, v] : f) params[k] = v;
  }
  HostList list;
  ReplyOf<std::vector<Host>> out;
  out.reply = c_->makeRequest("GET", "/hosts", &params, Body::Json(emptyMap()), Target::Json(&list));
  // An answer without "data" leaves the value an empty list, so callers must look at the reply to
  // tell a failure from having no hosts.
  if (list.Data) out.value = std::move(*list.Data);
  return out;
}

ReplyOf<TextMap> HostsService::GetCredentials(uint64_t host, std::string_view type) {
  ReplyOf<TextMap> out;
  if (type.empty()) {
    out.reply.error = ErrEmptyHostType();
    return out;
  }
  out.reply = c_->makeRequest("GET", hostPath(host, core::Sprintf("/credentials?type=%s", type)),
                              nullptr, Body::Json(emptyMap()), Target::Json(&out.value));
  return out;
}

Reply HostsService::SetCredentials(uint64_t host, std::string_view type,
                                   const TextMap& credentials) {
  if (type.empty()) {
    Reply r;
    r.error = ErrEmptyHostType();
    return r;
  }
  // The service may answer with the stored record: the password must not
  // reach the log through the unexpected-payload warning.
  return c_->makeRequest("PUT", hostPath(host, core::Sprintf("/credentials?type=%s", type)),
                         nullptr, Body::Json(credentials), Target::NoneUnshown());
}

// Kept apart from the public template because the header only forward-declares Client, and
// makeRequest needs the full class.
Reply HostsService::modifyProperties(uint64_t host, Body body) {
  return c_->makeRequest("PUT", hostPath(host), nullptr, std::move(body), {});
}

Reply HostsService::PutConfig(uint64_t host, const TextMap& config) {
  return c_->makeRequest("PUT", hostPath(host, "/config"), nullptr, Body::Json(config), {});
}

Reply HostsService::ReportVariables(uint64_t host, const TextMap& variables) {
  return c_->makeRequest("PUT", hostPath(host, "/variables"), nullptr, Body::Json(variables), {});
}

Reply HostsService::ModifyTags(uint64_t host, const TagsPayload& payload) {
  return c_->makeRequest("PUT", hostPath(host, "/tags"), nullptr, Body::Json(payload), {});
}

ReplyOf<Host> HostsService::Create(const Host& host) {
  ReplyOf<Host> out;
  out.reply = c_->makeRequest("POST", "/hosts", nullptr, Body::Json(host), Target::Json(&out.value));
  return out;
}

Reply HostsService::Delete(uint64_t host) {
  return c_->makeRequest("DELETE", hostPath(host), nullptr, {}, {});
}

ReplyOf<HostAgentsResponse> HostsService::RegisterMultiple(const HostAgentsRequest& request) {
  ReplyOf<HostAgentsResponse> out;
  out.reply = c_->makeRequest("PUT", "/hosts?multi=true", nullptr, Body::Json(request),
                              Target::Json(&out.value));
  return out;
}

// Unlike GetCredentials, this GET carries no body.
ReplyOf<TextMap> HostsService::GetConfig(uint64_t host) {
  ReplyOf<TextMap> out;
  out.reply = c_->makeRequest("GET", hostPath(host, "/config"), nullptr, {}, Target::Json(&out.value));
  return out;
}

ReplyOf<int64_t> HostsService::SetCluster(uint64_t host, std::string_view name) {
  // Only the ends are trimmed: " db one " is sent as "db one". A blank name becomes empty and is
  // still sent.
  TextMap body{{"name", std::string(core::TrimAsciiSpace(name))}};
  std::map<std::string, int64_t> answer;
  ReplyOf<int64_t> out;
  out.reply = c_->makeRequest("PUT", hostPath(host, "/cluster"), nullptr, Body::Json(body),
                              Target::Json(&answer));
  // A failed request keeps its own error; the checks below run only on a reply that is ok, and
  // replace that with an error if the answer is unusable.
  if (!out.reply.ok()) return out;
  if (!out.reply.response) {
    out.reply.error = core::Error("no payload");
  } else if (out.reply.response->status_code != 200) {
    // Success here means exactly 200, so even a 204 is turned into an error.
    out.reply.error = core::Error("unexpected http status");
  } else if (auto it = answer.find("cluster"); it != answer.end() && it->second >= 0) {
    // An id of 0 is accepted; -1 or a missing key ends in the error below.
    out.value = it->second;
  } else {
    out.reply.error = core::Error("cluster field invalid or not present");
  }
  return out;
}

}  // namespace api_client
