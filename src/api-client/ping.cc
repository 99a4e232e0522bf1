// ping.cc: the ping and install-token endpoints.
#include "api-client/ping.h"

#include "api-client/client.h"

namespace api_client {

// Runs the ping and install-token calls through the client and turns answers that arrived but
// cannot be accepted into errors on the same Reply, leaving the response beside the error.
Reply PingService::ping(std::string_view path) {
  Reply r = c_->makeRequest("HEAD", path, nullptr, {}, {});
  // An error set by the request itself is kept; a call without one that carries status 204, for
  // example, fails here.
  if (r.ok() && r.response && r.response->status_code != 200) {
    r.error = core::Error("HTTP Status Code: " + r.response->status);
  }
  return r;
}

Reply PingService::Ping() { return ping("/ping"); }
Reply PingService::AuthPing() { return ping("/ping?auth=1"); }

ReplyOf<HostID> InstallTokensService::GetHostID() {
  ReplyOf<HostID> out;
  out.reply = c_->makeRequest("GET", "/installtokens", nullptr, {}, Target::Json(&out.value));
  if (!out.reply.ok()) return out;
  // The first failing check sets the error; out.value stays filled.
  if (out.value.Hash.empty()) {
    out.reply.error = core::Error("invalid API response: blank Hash");
  } else if (out.value.Hash == c_->token_ && out.value.ID != 0) {
    out.reply.error = core::Error("invalid API response: expected ID=0 for invariant token");
  } else if (out.value.Env == 0) {
    out.reply.error = core::Error("invalid API response: expected Env>0");
  }
  return out;
}

}  // namespace api_client
