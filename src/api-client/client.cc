// client.cc: the request routine, read-only mode and traffic counters.
#include "api-client/client.h"

#include <algorithm>
#include <functional>
#include <vector>

#include "api-client/answer.h"
#include "api-client/outgoing.h"
#include "core/ascii.h"
#include "core/context.h"
#include "core/finally.h"
#include "log/log.h"
#include "xnet/transport.h"

namespace api_client {
namespace {

std::mutex g_uri_mu;
std::string g_api_uri(kDefaultApiUri);  // guarded by g_uri_mu

std::mutex g_clients_mu;
std::vector<std::weak_ptr<Client>> g_clients;  // guarded by g_clients_mu; creation order

bool validMethod(std::string_view m) {
  return m == "GET" || m == "HEAD" || m == "POST" || m == "PUT" || m == "DELETE";
}

std::string opName(std::string_view method) {
  std::string op(method);
  for (size_t i = 1; i < op.size(); ++i) op[i] = core::AsciiLower(op[i]);
  return op;
}

}  // namespace

std::string ApiUri() {
  std::lock_guard<std::mutex> lock(g_uri_mu);
  return g_api_uri;
}

void SetApiUri(std::string uri) {
  std::lock_guard<std::mutex> lock(g_uri_mu);
  g_api_uri = std::move(uri);
}

const core::Error& ErrEmptyHostType() {
  static const core::Error e = core::Error::Sentinel("empty host type");
  return e;
}

std::shared_ptr<Logger> WarnToProcessLog() {
  class ProcessLog final : public Logger {
   public:
    void WarnLine(std::string_view line) override { logging::Warnf("%s", line); }
  };
  return std::make_shared<ProcessLog>();
}

Client::Client(std::string token) : token_(std::move(token)) {
  Headers["Accept"] = "application/json";
  Headers["Cache-Control"] = "no-cache, no-store";
  Headers["Pragma"] = "no-cache";
  Headers["Authorization"] = "Bearer " + token_;
  Headers["User-Agent"] = "quorvantide-apiclient/" + std::string(kClientVersion);
}

Client::~Client() = default;

std::shared_ptr<Client> NewClient(std::string token) {
  std::shared_ptr<Client> c(new Client(std::move(token)));
  std::lock_guard<std::mutex> lock(g_clients_mu);
  std::erase_if(g_clients, [](const std::weak_ptr<Client>& w) { return w.expired(); });
  g_clients.push_back(c);
  return c;
}

Stats Client::GetStats() const {
  Stats s;
  std::lock_guard<std::mutex> lock(stats_mu_);
  s.bytes_by_key = bytes_sent_;
  for (const auto& [k, v] : bytes_sent_) s.bytes += v;
  s.requests = request_count_;
  return s;
}

Stats GetStats() {
  Stats total;
  std::lock_guard<std::mutex> lock(g_clients_mu);  // then each client's stats_mu_
  for (const auto& w : g_clients) {
    auto c = w.lock();
    if (!c) continue;
    Stats s = c->GetStats();
    total.requests += s.requests;
    total.bytes += s.bytes;
    for (const auto& [k, v] : s.bytes_by_key) total.bytes_by_key[k] += v;
  }
  return total;
}

void Client::count(std::string_view path, uint64_t body_size) {
  std::lock_guard<std::mutex> lock(stats_mu_);
  ++request_count_;
  if (body_size != 0) bytes_sent_[TrafficKey(path)] += body_size;
}

namespace {

// Step 2: the header fields of the request. A value that could start a header
// line of its own (from an option: the token) is refused; *refused says why.
void setHeaders(xnet::Request& req, std::string_view method,
                const std::map<std::string, std::string>& extra, const Outgoing& body,
                const Target& target, std::optional<core::Error>* refused) {
  std::map<std::string, std::string> headers;
  for (const auto& [k, v] : extra) headers[xnet::CanonicalHeaderKey(k)] = v;
  headers["Content-Type"] = body.content_type;
  if (!body.content_encoding.empty()) headers["Content-Encoding"] = body.content_encoding;
  if (target.kind() == Target::Kind::kWriter) {
    if (!target.writer().content_type.empty()) headers["Accept"] = target.writer().content_type;
    if (!target.writer().content_encoding.empty()) {
      headers["Accept-Encoding"] = target.writer().content_encoding;
    }
  }
  for (const auto& [k, v] : headers) {
    if (v.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      *refused = core::Error(core::Sprintf("%s %q: net/http: invalid header field value for %q",
                                           opName(method), req.url.Redacted(), k));
    }
    req.header.Set(k, v);
  }
}

}  // namespace

Reply Client::makeRequest(std::string_view method, std::string_view path, const Params* params,
                          Body body, Target target) {
  // Read-only mode: writes never leave the process and are not counted.
  if (read_only_ && method != "GET" && method != "HEAD") return ReadOnlyReply(method);
  Reply reply;

  // Step 1: the body, ready to send.
  Outgoing out;
  if (auto err = PrepareBody(body, compression_level_, &out)) {
    reply.error = *err;
    return reply;
  }

  std::string url = core::Sprintf("%s/%s%s%s", ApiUri(), kApiVersion, path, BuildQueryString(params));
  auto checked = CheckRequestUrl(url);
  if (!checked) {
    reply.error = checked.error();
    return reply;
  }
  // The request's own context; cancelled once the call is over, which ends
  // the transfer if the answer body was not read to its end.
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  core::Finally cancel_at_end{cancel};
  auto req = xnet::NewRequest(ctx, method, *checked);
  if (!req || !validMethod(method)) {
    reply.error = !req ? req.error() : core::Error(core::Sprintf("net/http: invalid method %q", method));
    return reply;
  }
  std::optional<core::Error> header_error;
  setHeaders(*req, method, Headers, out, target, &header_error);
  AttachBody(*req, out);

  // Step 3: send through the process-wide transport, never following redirects.
  xnet::Client http;
  http.timeout = timeout_;
  http.check_redirect = [](const xnet::Response&) -> std::optional<core::Error> {
    return core::Error("api-client does not follow HTTP redirects");
  };
  std::string sent_url = req->url.Redacted();
  core::Result<std::unique_ptr<xnet::Response>> answer =
      header_error ? core::Result<std::unique_ptr<xnet::Response>>(*header_error)
                   : http.Do(std::move(*req));
  count(path, out.size);
  if (!answer) {
    reply.error = answer.error();
    return reply;
  }

  // Step 4: the answer. Its body goes into the target even when the status is
  // an error (a 404 may still say why in JSON); whatever is left is read to
  // the end so the connection can be reused, and reported when unexpected.
  xnet::Response& resp = **answer;
  ApiResponse r = DescribeAnswer(resp, method, std::move(sent_url));
  if (r.status_code > 299) {
    reply.error = core::Error(core::Sprintf("HTTP Status Code: %s [sending %d bytes]", r.status, out.size));
  }
  bool consumed = target.kind() != Target::Kind::kNone && r.content_length != 0 && method != "HEAD";
  if (consumed) {
    auto read_error = ReadIntoTarget(resp, target, r.content_length);
    if (read_error && !reply.error) reply.error = read_error;
  } else {
    DrainAnswer(resp, method, path, !reply.error ? log_.get() : nullptr, !target.unshown());
  }
  resp.Close();
  reply.response = std::move(r);
  return reply;
}

}  // namespace api_client
