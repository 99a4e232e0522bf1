// client.cc: the request routine, read-only mode and traffic counters.
#include "api-client/client.h"

#include <algorithm>
#include <functional>
#include <vector>

#include "core/context.h"
#include "log/log.h"
#include "xnet/transport.h"

namespace api_client {
namespace {

std::mutex g_uri_mu;
std::string g_api_uri(kDefaultApiUri);  // guarded by g_uri_mu

std::mutex g_clients_mu;
std::vector<std::weak_ptr<Client>> g_clients;  // guarded by g_clients_mu; creation order

// Answers are held in memory to be decoded: a hostile or broken server must
// not make the agent buffer without bound.
constexpr size_t kMaxAnswerBody = 32u << 20;
// An unexpected body is read past this only to close the connection.
constexpr uint64_t kMaxLeftover = 32u << 20;
constexpr size_t kPayloadSample = 50;

bool onlyBlanks(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

bool validMethod(std::string_view m) {
  return m == "GET" || m == "HEAD" || m == "POST" || m == "PUT" || m == "DELETE";
}

std::string opName(std::string_view method) {
  std::string op(method);
  for (size_t i = 1; i < op.size(); ++i) {
    if (op[i] >= 'A' && op[i] <= 'Z') op[i] = static_cast<char>(op[i] - 'A' + 'a');
  }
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

Reply Client::makeRequest(std::string_view method, std::string_view path, const Params* params,
                          Body body, Target target) {
  Reply reply;
  // Read-only mode: writes never leave the process and are not counted.
  if (read_only_ && method != "GET" && method != "HEAD") {
    ApiResponse r;
    r.status = "200 OK";
    r.status_code = 200;
    r.content_length = 0;
    r.method = std::string(method);
    reply.response = std::move(r);
    return reply;
  }

  // The body: JSON is built and compressed completely before the request
  // starts, so its length is known, sent and counted.
  Stream stream;
  bool has_stream = false;
  if (body.kind() == Body::Kind::kValue) {
    auto text = body.Encode();
    if (!text) {
      reply.error = text.error();
      return reply;
    }
    stream = StreamJsonText(std::move(*text));
    has_stream = true;
  } else if (body.kind() == Body::Kind::kStream) {
    stream = std::move(body.stream());
    has_stream = true;
  }
  // Runs on every way out once the stream exists: the answer body is handled
  // first, then the stream is closed.
  struct Closer {
    Stream* s;
    bool on;
    ~Closer() {
      if (on) s->Close();
    }
  } closer{&stream, has_stream};

  std::string content_type = "application/json";
  std::string content_encoding;
  uint64_t body_size = 0;
  std::optional<std::string> gzipped;
  std::shared_ptr<ReadOnceCloser> once;
  if (has_stream) {
    content_type = stream.content_type;
    if (stream.gzip_it) {
      auto gz = GzipStream(stream, compression_level_);
      if (!gz) {
        reply.error = gz.error();
        return reply;
      }
      body_size = gz->size();
      gzipped = std::move(*gz);
      content_encoding = "gzip";
    } else {
      if (!stream.source) stream.source = NewStringSource("");
      once = std::make_shared<ReadOnceCloser>(stream.source.get());
      content_encoding = stream.content_encoding;
    }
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
  struct Canceller {
    std::function<void()> f;
    ~Canceller() { f(); }
  } canceller{cancel};
  auto req = xnet::NewRequest(ctx, method, *checked);
  if (!req || !validMethod(method)) {
    reply.error = !req ? req.error() : core::Error(core::Sprintf("net/http: invalid method %q", method));
    return reply;
  }

  std::map<std::string, std::string> headers;
  for (const auto& [k, v] : Headers) headers[xnet::CanonicalHeaderKey(k)] = v;
  headers["Content-Type"] = content_type;
  if (!content_encoding.empty()) headers["Content-Encoding"] = content_encoding;
  if (target.kind() == Target::Kind::kWriter) {
    if (!target.writer().content_type.empty()) headers["Accept"] = target.writer().content_type;
    if (!target.writer().content_encoding.empty()) {
      headers["Accept-Encoding"] = target.writer().content_encoding;
    }
  }
  std::optional<core::Error> header_error;
  for (const auto& [k, v] : headers) {
    // A value from an option (the token) must not be able to start a header
    // line of its own.
    if (v.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      header_error = core::Error(core::Sprintf("%s %q: net/http: invalid header field value for %q",
                                               opName(method), req->url.Redacted(), k));
    }
    req->header.Set(k, v);
  }
  if (gzipped) {
    req->SetBody(std::move(*gzipped));
  } else if (once) {
    req->body = once;
    req->content_length = -1;  // sent chunked as it is read
  }

  xnet::Client http;  // no transport of its own: the process-wide one, per request
  http.timeout = timeout_;
  http.check_redirect = [](const xnet::Response&) -> std::optional<core::Error> {
    return core::Error("api-client does not follow HTTP redirects");
  };
  std::string sent_url = req->url.Redacted();
  core::Result<std::unique_ptr<xnet::Response>> answer =
      header_error ? core::Result<std::unique_ptr<xnet::Response>>(*header_error)
                   : http.Do(std::move(*req));
  count(path, body_size);
  if (!answer) {
    reply.error = answer.error();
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

  if (r.status_code > 299) {
    reply.error = core::Error(core::Sprintf("HTTP Status Code: %s [sending %d bytes]", r.status,
                                            body_size));
  }

  // The answer body goes into the target even when the status is an error: a
  // 404 may still say why in JSON.
  bool consumed = false;
  if (target.kind() != Target::Kind::kNone && r.content_length != 0 && method != "HEAD") {
    consumed = true;
    std::optional<core::Error> read_error;
    if (target.kind() == Target::Kind::kWriter) {
      char buf[16384];
      while (true) {
        auto n = resp.Read(buf, sizeof buf);
        if (!n) {
          if (!n.error().Is(core::ErrEOF())) read_error = n.error();
          break;
        }
        if (auto st = target.writer().write(std::string_view(buf, *n)); !st) {
          read_error = st.error();
          break;
        }
      }
    } else {
      auto text = resp.ReadAll(kMaxAnswerBody);
      if (!text) {
        read_error = text.error();
      } else if (onlyBlanks(*text)) {
        // No value at all: an error only when the answer promised bytes.
        if (r.content_length > 0) read_error = core::Error("unexpected EOF");
      } else if (auto st = target.Decode(*text); !st) {
        read_error = st.error();
      }
    }
    if (read_error && !reply.error) reply.error = read_error;
  }

  // Whatever is left: read to the end (so the connection can be reused) and,
  // when nobody expected it, reported once.
  if (!consumed) {
    bool report = !reply.error && log_ != nullptr;
    uint64_t length = 0;
    std::string sample;
    bool failed = false;
    char buf[16384];
    while (length <= kMaxLeftover) {
      auto n = resp.Read(buf, sizeof buf);
      if (!n) {
        failed = !n.error().Is(core::ErrEOF());
        break;
      }
      if (sample.size() < kPayloadSample) {
        sample.append(buf, std::min(*n, kPayloadSample - sample.size()));
      }
      length += *n;
    }
    if (report && length > 0 && !failed) {
      for (char& c : sample) {
        auto u = static_cast<unsigned char>(c);
        if (u < 32 || u > 126) c = '.';
      }
      log_->Warnf("%s %s unexpected payload[%d] %q", method, path, length, sample);
    }
  }
  resp.Close();
  reply.response = std::move(r);
  return reply;
}

}  // namespace api_client
