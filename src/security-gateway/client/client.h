// client.h: the security gateway's HTTPS JSON client: the request routine of
// every gateway call, with read-only mode and gzip-compressed bodies.
//
//   security_gateway::client::SetBaseUrl(option_value);
//   auto sg = security_gateway::client::NewClient("");
//   auto saved = sg->Queries.SaveSamples(records);
//   if (!saved.reply.ok()) ...;                 // saved.value.SampleIds in sent order
//
// A sibling of the service API client: the same bodies, targets and answers
// (api_client::Body, Target, Reply), but its own base URL and version, its own
// redirect refusal and User-Agent, no traffic counters, and the process-wide
// default HTTP client instead of one of its own. Calls are never retried.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "api-client/body.h"
#include "api-client/client.h"
#include "api-client/response.h"
#include "api-client/url.h"
#include "security-gateway/client/queries.h"
#include "xnet/transport.h"

namespace security_gateway::client {

inline constexpr std::string_view kDefaultBaseUrl = "https://127.0.0.1:1237";
inline constexpr std::string_view kApiVersion = "v1";
// The maker's name, this client's name and the client version "v0.1".
inline constexpr std::string_view kUserAgent = "quorvantide-sgclient/v0.1";

// The gateway's base URL, read on every request; the framework sets it from
// the option `security-gateway` before making the client.
std::string BaseUrl();
void SetBaseUrl(std::string url);

using api_client::ApiResponse;
using api_client::Logger;
using api_client::Reply;
using api_client::ReplyOf;

class Client {
 public:
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Writes are answered locally with "200 OK" and nothing is sent; GET and
  // HEAD still go out. Set before the client is shared.
  void SetReadOnly(bool read_only) { read_only_ = read_only; }
  // gzip level of request bodies; -1 (the default) is the compressor's default.
  void SetCompressionLevel(int level) { compression_level_ = level; }
  // Where unexpected answer bodies are reported; none by default.
  void SetLog(std::shared_ptr<Logger> log) { log_ = std::move(log); }

  // Sent with every request (names canonical on the wire).
  std::map<std::string, std::string> Headers;

  QueriesService Queries{this};

 private:
  friend std::shared_ptr<Client> NewClient(std::string token);
  friend class QueriesService;
  explicit Client(std::string token);

  Reply makeRequest(std::string_view method, std::string_view path,
                    const api_client::Params* params, api_client::Body body,
                    api_client::Target target);

  xnet::Client http_;  // a copy of the process-wide default, refusing redirects
  std::string token_;
  // Bodies are always gzip-compressed: nothing switches compression off.
  int compression_level_ = -1;
  bool read_only_ = false;
  std::shared_ptr<Logger> log_;
};

std::shared_ptr<Client> NewClient(std::string token);

}  // namespace security_gateway::client
