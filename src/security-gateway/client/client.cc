// client.cc: the gateway request routine and the client's construction.
#include "security-gateway/client/client.h"

#include <functional>
#include <mutex>

#include "api-client/answer.h"
#include "core/context.h"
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
  using api_client::Body;
  using api_client::Stream;
  using api_client::Target;
  Reply reply;
  // Read-only mode: writes never leave the process.
  if (read_only_ && method != "GET" && method != "HEAD") {
    ApiResponse r;
    r.status = "200 OK";
    r.status_code = 200;
    r.content_length = 0;
    r.method = std::string(method);
    reply.response = std::move(r);
    return reply;
  }

  // A value is encoded completely before anything is sent: a plan that is not
  // JSON fails here, and the compressed length is known.
  Stream stream;
  bool has_stream = false;
  if (body.kind() == Body::Kind::kValue) {
    auto text = body.Encode();
    if (!text) {
      reply.error = text.error();
      return reply;
    }
    stream = api_client::StreamJsonText(std::move(*text));  // compressed below
    has_stream = true;
  } else if (body.kind() == Body::Kind::kStream) {
    stream = std::move(body.stream());
    has_stream = true;
  }
  // The stream's source is closed on every way out, after the answer.
  struct Closer {
    Stream* s;
    bool on;
    ~Closer() {
      if (on) s->Close();
    }
  } closer{&stream, has_stream};

  std::string content_type = "application/json";
  bool compressed = false;
  std::optional<std::string> gzipped;
  std::shared_ptr<api_client::ReadOnceCloser> once;
  if (has_stream) {
    content_type = stream.content_type;
    if (stream.gzip_it) {
      auto gz = api_client::GzipStream(stream, compression_level_);
      if (!gz) {
        reply.error = gz.error();
        return reply;
      }
      gzipped = std::move(*gz);
      compressed = true;
    } else {
      if (!stream.source) stream.source = api_client::NewStringSource("");
      once = std::make_shared<api_client::ReadOnceCloser>(stream.source.get());
    }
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
  struct Canceller {
    std::function<void()> f;
    ~Canceller() { f(); }
  } canceller{cancel};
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
  req->header.Set("Content-Type", content_type);
  if (compressed) req->header.Set("Content-Encoding", "gzip");
  if (gzipped) {
    req->SetBody(std::move(*gzipped));
  } else if (once) {
    req->body = once;
    req->content_length = -1;  // sent chunked as it is read
  }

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
  ApiResponse r;
  r.status = resp.status;
  r.status_code = resp.status_code;
  r.header = resp.header;
  r.content_length = resp.content_length;
  r.method = std::string(method);
  r.url = sent_url;
  if (r.status_code > 299) reply.error = core::Error("HTTP Status Code: " + r.status);

  // The body goes into the target even after an error status; a decoding
  // error then does not replace the status error.
  if (target.kind() == Target::Kind::kValue && r.content_length != 0 && method != "HEAD") {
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
