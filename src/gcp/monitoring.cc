// monitoring.cc: Cloud Monitoring v3 list calls and their error answers.
#include "gcp/monitoring.h"

#include <memory>

#include "api-client/url.h"
#include "core/format.h"
#include "gcp/fetch.h"

namespace gcp {
namespace {

// Resource names come from configuration; anything outside these bytes could
// change the request's path, so it is refused before any request is made.
bool validName(std::string_view name) {
  // An empty name would leave an empty path segment between "/v3/" and the list's own name.
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.' || c == ':' || c == '/' || c == '~';
    // Refuses '?', '#', '%', blanks and control bytes among others, so a name can neither start
    // the query early nor bring its own escapes. The slash is allowed because names look like
    // "projects/p".
    if (!ok) return false;
  }
  // The test for ".." covers the whole name, so "a..b" is refused along with "projects/../x".
  return name.find("..") == std::string_view::npos && name.front() != '/';
}

// {"error": {"code": 404, "message": "...", "status": "NOT_FOUND"}}
core::Error answerError(const internal::Answer& a) {
  // Both texts stay empty when the body is not the API's error JSON, for example an HTML page from
  // a proxy. Members of the wrong type are skipped in the same way, so a malformed error body
  // still gives an error built from the HTTP status.
  std::string status_name, message;
  if (auto j = core::ParseJson(a.body); j && j->is_object()) {
    if (auto e = j->find("error"); e != j->end() && e->is_object()) {
      if (auto s = e->find("status"); s != e->end() && s->is_string()) status_name = s->get<std::string>();
      if (auto m = e->find("message"); m != e->end() && m->is_string()) message = m->get<std::string>();
    }
  }
  // The status name in the body wins over the HTTP status, because several API codes share one
  // HTTP status and only the name tells them apart.
  Code code = status_name.empty() ? CodeFromHttpStatus(a.status) : CodeFromStatusName(status_name);
  if (message.empty()) message = core::Sprintf("unexpected HTTP status %s", a.status_text);
  return MakeError(code, message, a.status, status_name);
}

// Errors before an answer keep the context's meaning (Canceled,
// DeadlineExceeded); a failed transport is Unavailable, as a gRPC channel
// reports it. The transport's own code (EMFILE, ENOMEM...) is kept too: a
// connection refused for want of descriptors or memory only is worth trying
// again, and the caller tells it by that code.
core::Error transportError(const core::Error& err, Code fallback) {
  // An error that already has a meaning keeps it; the fallback replaces only kUnknown. Get passes
  // kUnauthenticated for a token failure and kUnavailable for a failed exchange.
  Code c = CodeOf(err);
  if (c == Code::kUnknown) c = fallback;
  core::Error made = MakeError(c, err.text());
  if (err.code().empty()) return made;
  // The error is rebuilt around a copy of the ApiError so that it carries both the API code and
  // the transport's own code. This relies on MakeError attaching an ApiError, since the result of
  // As is dereferenced unchecked.
  return core::Error::WithPayload(made.text(), std::make_shared<ApiError>(*made.As<ApiError>()), err.code());
}

// Turns one answer into the items and next token that Iterator expects. A missing or null list is
// an empty page, not an error, since proto3 JSON leaves out empty fields; a missing token gives
// "", which ends the list. One item that does not parse fails the whole page, so no caller sees a
// list with silent gaps.
template <typename T>
core::Result<std::pair<std::deque<T>, std::string>> readPage(
    const core::Json& j, const char* member, core::Result<T> (*parse)(const core::Json&)) {
  std::pair<std::deque<T>, std::string> page;
  if (!j.is_object()) return MakeError(Code::kInternal, "malformed answer: not a JSON object");
  if (auto it = j.find(member); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return MakeError(Code::kInternal, core::Sprintf("malformed answer: %q is not a list", member));
    for (const auto& x : *it) {
      auto v = parse(x);
      if (!v) return MakeError(Code::kInternal, "malformed answer: " + v.error().text());
      page.first.push_back(std::move(*v));
    }
  }
  if (auto it = j.find("nextPageToken"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return MakeError(Code::kInternal, "malformed answer: nextPageToken is not a text");
    page.second = it->get<std::string>();
  }
  return page;
}

}  // namespace

// The times are printed with the same FormatTimestamp that builds the query, so a log line shows
// the interval as it was sent.
std::string ListTimeSeriesRequest::String() const {
  return core::Sprintf("name:%q filter:%q interval:{end_time:%s start_time:%s}", name, filter,
                       FormatTimestamp(end), FormatTimestamp(start));
}

std::string ListMetricDescriptorsRequest::String() const {
  return core::Sprintf("name:%q filter:%q", name, filter);
}

// Credentials are settled here, so a missing or broken set-up fails before there is a client. Only
// the token source is kept from them; the project id they may name is not used, and requests must
// name their project themselves.
core::Result<std::shared_ptr<MetricClient>> MetricClient::New(const core::Context& ctx,
                                                              const ClientOptions& opts,
                                                              const std::string& credentials_file) {
  auto creds = credentials_file.empty() ? FindDefaultCredentials(ctx, opts)
                                        : CredentialsFromFile(credentials_file, opts);
  if (!creds) return creds.error();
  return std::make_shared<MetricClient>(creds->tokens, opts.settings.monitoring_endpoint, opts.http);
}

MetricClient::MetricClient(std::shared_ptr<TokenSource> tokens, std::string endpoint,
                           xnet::Client http)
    : tokens_(std::move(tokens)), endpoint_(std::move(endpoint)), http_(std::move(http)) {
  while (!endpoint_.empty() && endpoint_.back() == '/') endpoint_.pop_back();
}

// Only sets the flag that Get tests on entry; a call already past that test runs to its end.
void MetricClient::Close() { closed_.store(true); }

core::Result<core::Json> MetricClient::Get(const core::Context& ctx, const std::string& path_and_query) {
  // Tested before the token is fetched, so a closed client does not call the token endpoint
  // either.
  if (closed_.load()) return MakeError(Code::kCanceled, "the client is closed");
  auto tok = tokens_->GetToken(ctx);
  if (!tok) {
    // The token endpoint not answering for now keeps its code and status: a
    // set-up that reads every token failure as a refused grant gave up on a
    // network gone for a moment, which fails here before the call itself.
    if (const auto* p = tok.error().As<ApiError>()) {
      core::Error made = MakeError(p->code, tok.error().text(), p->http_status);
      if (tok.error().code().empty()) return made;
      return core::Error::WithPayload(made.text(), std::make_shared<ApiError>(*made.As<ApiError>()),
                                      tok.error().code());
    }
    return transportError(tok.error(), Code::kUnauthenticated);
  }
  auto req = xnet::NewRequest(ctx, "GET", endpoint_ + path_and_query);
  if (!req) return MakeError(Code::kInvalidArgument, req.error().text());
  req->header.Set("Authorization", "Bearer " + tok->access_token);
  req->header.Set("Accept", "application/json");
  auto a = internal::Exchange(http_, std::move(*req));
  if (!a) return transportError(a.error(), Code::kUnavailable);
  // The source is told which token was refused, so the next Get can ask for a new one. This call
  // is not repeated: it goes on to return the 401 as an error.
  if (a->status == 401) tokens_->Refused(*tok);
  // Only 200 carries a list page; another status, even a 2xx one, is reported as an error.
  if (a->status != 200) return answerError(*a);
  auto j = core::ParseJson(a->body);
  if (!j) return MakeError(Code::kInternal, "malformed answer: " + j.error().text());
  return std::move(*j);
}

Iterator<MetricDescriptor> MetricClient::ListMetricDescriptors(const core::Context& ctx,
                                                               const ListMetricDescriptorsRequest& req) {
  // The error travels inside the iterator: no request is made, and the first Next() returns it.
  if (!validName(req.name)) {
    return Iterator<MetricDescriptor>(MakeError(Code::kInvalidArgument, core::Sprintf("invalid name %q", req.name)));
  }
  std::string base = "/v3/" + req.name + "/metricDescriptors?filter=" + api_client::QueryEscape(req.filter);
  // The context and the address are copied into the lambda, so the iterator does not depend on the
  // request object after this method returns. The client itself is held by a plain pointer.
  return Iterator<MetricDescriptor>([this, ctx, base](const std::string& token)
                                        -> core::Result<std::pair<std::deque<MetricDescriptor>, std::string>> {
    // Each later page repeats the full base query and adds its token. The first page has no token,
    // so the parameter is left out.
    auto j = Get(ctx, token.empty() ? base : base + "&pageToken=" + api_client::QueryEscape(token));
    if (!j) return j.error();
    return readPage<MetricDescriptor>(*j, "metricDescriptors", &ParseMetricDescriptor);
  });
}

Iterator<TimeSeries> MetricClient::ListTimeSeries(const core::Context& ctx, const ListTimeSeriesRequest& req) {
  if (!validName(req.name)) {
    return Iterator<TimeSeries>(MakeError(Code::kInvalidArgument, core::Sprintf("invalid name %q", req.name)));
  }
  // Built once for the whole list, so each page asks for the same filter and interval however long
  // the reading takes.
  std::string base = "/v3/" + req.name + "/timeSeries?filter=" + api_client::QueryEscape(req.filter) +
                     "&interval.startTime=" + api_client::QueryEscape(FormatTimestamp(req.start)) +
                     "&interval.endTime=" + api_client::QueryEscape(FormatTimestamp(req.end)) +
                     "&view=FULL";
  return Iterator<TimeSeries>([this, ctx, base](const std::string& token)
                                  -> core::Result<std::pair<std::deque<TimeSeries>, std::string>> {
    auto j = Get(ctx, token.empty() ? base : base + "&pageToken=" + api_client::QueryEscape(token));
    if (!j) return j.error();
    return readPage<TimeSeries>(*j, "timeSeries", &ParseTimeSeries);
  });
}

}  // namespace gcp
