// client.cc: the gateway request routine and the client's construction.
#include "security-gateway/client/client.h"

#include <functional>
#include <mutex>

#include "api-client/answer.h"
#include "api-client/outgoing.h"
#include "core/context.h"
#include "core/finally.h"
#include "core/format.h"

namespace security_gateway::client {
namespace {

std::mutex g_url_mu;
std::string g_base_url(kDefaultBaseUrl);  // guarded by g_url_mu

}  // namespace

std::string BaseUrl() {
  std::lock_guard<std::mutex> lock(g_url_mu);
  return g_base_url;
}

void SetBaseUrl(std::string url) {
  std::lock_guard<std::mutex> lock(g_url_mu);
  g_base_url = std::move(url);
}

Client::Client(std::string token) : http_(xnet::DefaultClient()), token_(std::move(token)) {
  http_.check_redirect = [](const xnet::Response&) -> std::optional<core::Error> {
    return core::Error("sg-client does not follow HTTP redirects");
  };
  Headers["Accept"] = "application/json";
  Headers["Cache-Control"] = "no-cache, no-store";
  Headers["Pragma"] = "no-cache";
  Headers["Authorization"] = "Bearer " + token_;
  Headers["User-Agent"] = std::string(kUserAgent);
}

std::shared_ptr<Client> NewClient(std::string token) {
  return std::shared_ptr<Client>(new Client(std::move(token)));
}

Reply Client::makeRequest(std::string_view method, std::string_view path,
                          const api_client::Params* params, api_client::Body body,
                          api_client::Target target) {
  // Read-only mode: writes never leave the process.
  if (read_only_ && method != "GET" && method != "HEAD") return api_client::ReadOnlyReply(method);
  Reply reply;

  // A value is encoded completely before anything is sent: a plan that is not
  // JSON fails here, and the compressed length is known.
  api_client::Outgoing out;
  if (auto err = api_client::PrepareBody(body, compression_level_, &out)) {
    reply.error = *err;
    return reply;
  }

  std::string url = core::Sprintf("%s/%s%s%s", BaseUrl(), kApiVersion, path,
                                  api_client::BuildQueryString(params));
  auto checked = api_client::CheckRequestUrl(url);
  if (!checked) {
    reply.error = checked.error();
    return reply;
  }
  // Cancelled once the call is over, which ends a transfer whose answer body
  // was not read to its end.
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  core::Finally cancel_at_end{cancel};
  auto req = xnet::NewRequest(ctx, method, *checked);
  if (!req) {
    reply.error = req.error();
    return reply;
  }
  for (const auto& [k, v] : Headers) {
    // A value from an option (the token) must not start a header line of its own.
    if (v.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      reply.error = core::Error(core::Sprintf("net/http: invalid header field value for %q", k));
      return reply;
    }
    req->header.Set(k, v);
  }
  req->header.Set("Content-Type", out.content_type);
  if (!out.content_encoding.empty()) req->header.Set("Content-Encoding", out.content_encoding);
  api_client::AttachBody(*req, out);

  std::string sent_url = req->url.Redacted();
  auto answer = http_.Do(std::move(*req));  // the client's overall timeout aborts it
  if (!answer) {
    reply.error = answer.error();
    return reply;
  }
  if (!*answer) {
    reply.error = core::Error("HTTP nil response");
    return reply;
  }
  xnet::Response& resp = **answer;
  ApiResponse r = api_client::DescribeAnswer(resp, method, std::move(sent_url));
  if (r.status_code > 299) reply.error = core::Error("HTTP Status Code: " + r.status);

  // The body goes into the target even after an error status; a decoding
  // error then does not replace the status error.
  if (target.kind() == api_client::Target::Kind::kValue && r.content_length != 0 && method != "HEAD") {
    auto read_error = api_client::ReadIntoTarget(resp, target, r.content_length);
    if (read_error && !reply.error) reply.error = read_error;
  } else {
    // Read to its end so the connection can be reused; a body nobody expected
    // is reported when a logger is set and all went well.
    api_client::DrainAnswer(resp, method, path, reply.error ? nullptr : log_.get());
  }
  resp.Close();
  reply.response = std::move(r);
  return reply;
}

}  // namespace security_gateway::client
