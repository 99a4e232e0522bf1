// client.cc: signed JSON 1.1 and Query calls with retries.
#include "aws/client.h"

#include <algorithm>

#include "aws/endpoint.h"
#include "aws/fetch.h"
#include "aws/sigv4.h"
#include "core/format.h"

namespace aws {
namespace {

// Sends signed POST calls to one AWS service and turns the answers into JSON, XML or errors. Json
// and Query differ only in how they encode the input and parse the answer; both go through call,
// which checks the configuration, then fetches credentials, signs and sends in a loop until an
// attempt succeeds, fails for good or is the last. An error answer passes through apiError and
// ParseErrorBody, and the code found there decides whether to retry and whether the credentials
// provider is told of a refusal.
bool validRegion(std::string_view r) {
  return !r.empty() && r.size() <= 64 && std::all_of(r.begin(), r.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

bool throttling(std::string_view code) {
  static const char* const kCodes[] = {
      "Throttling", "ThrottlingException", "ThrottledException", "RequestThrottledException",
      "TooManyRequestsException", "ProvisionedThroughputExceededException",
      "RequestLimitExceeded", "RequestThrottled", "SlowDown", "PriorRequestNotComplete",
      "EC2ThrottledException"};
  return std::any_of(std::begin(kCodes), std::end(kCodes),
                     [&](const char* c) { return code == c; });
}

// The service did not accept the credentials themselves: expired, or keys
// it does not know (revoked or replaced).
bool credentialsRefused(std::string_view code) {
  static const char* const kCodes[] = {"ExpiredToken", "ExpiredTokenException",
                                       "InvalidClientTokenId", "UnrecognizedClientException",
                                       "AuthFailure"};
  return std::any_of(std::begin(kCodes), std::end(kCodes),
                     [&](const char* c) { return code == c; });
}

// "com.amazon.coral.service#AccessDeniedException" and
// "AccessDeniedException:http://..." both name AccessDeniedException.
std::string shortCode(std::string_view t) {
  if (auto colon = t.find(':'); colon != std::string_view::npos) t = t.substr(0, colon);
  if (auto hash = t.rfind('#'); hash != std::string_view::npos) t = t.substr(hash + 1);
  return std::string(t);
}

// pugixml answers a missing child with a null node whose text is empty, so callers get "" and need
// no check, even when n itself is null.
std::string childText(const pugi::xml_node& n, const char* name) {
  return n.child(name).text().as_string();
}

}  // namespace

std::string FormEncode(const std::map<std::string, std::string>& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    // An empty result marks the first pair; each pair adds at least "=", so this holds even for an
    // empty name and value.
    if (!out.empty()) out += '&';
    out += UriEncode(k) + "=" + UriEncode(v);
  }
  return out;
}

ApiError ParseErrorBody(std::string_view body, int status) {
  ApiError e;
  e.status = status;
  // A JSON object settles the matter even when it holds none of the known keys: code then stays
  // empty and the body is not tried as XML.
  if (auto j = core::ParseJson(body); j && j->is_object()) {
    for (const char* key : {"__type", "code", "Code"}) {
      // The first key holding a string wins; one of another type is passed over and the next is
      // tried.
      if (auto it = j->find(key); it != j->end() && it->is_string()) {
        e.code = shortCode(it->get<std::string>());
        break;
      }
    }
    for (const char* key : {"message", "Message", "errorMessage"}) {
      if (auto it = j->find(key); it != j->end() && it->is_string()) {
        e.message = it->get<std::string>();
        break;
      }
    }
    return e;
  }
  pugi::xml_document doc;
  // A body that is neither a JSON object nor XML, an empty one included, leaves only the status
  // set.
  if (!doc.load_buffer(body.data(), body.size())) return e;
  pugi::xml_node root = doc.document_element();
  // Query services: ErrorResponse/Error; EC2: Response/Errors/Error.
  pugi::xml_node err = root.child("Error");
  if (!err) err = root.child("Errors").child("Error");
  if (!err && std::string_view(root.name()) == "Error") err = root;
  if (err) {
    e.code = childText(err, "Code");
    e.message = childText(err, "Message");
  }
  // The id is read from the root, beside the error element and not inside it, and so is found even
  // when no error element was recognised.
  e.request_id = childText(root, "RequestId");
  if (e.request_id.empty()) e.request_id = childText(root, "RequestID");
  return e;
}

bool Transient(const core::Error& err) {
  if (const ApiError* p = err.As<ApiError>()) {
    // The code matters as well as the status: a 400 with "ThrottlingException" is transient, a 400
    // with "AccessDeniedException" is not.
    return p->status >= 500 || p->status == 429 || throttling(p->code);
  }
  return !err.Is(ErrNoRegion()) && !err.Is(ErrNoCredentials());
}

// The endpoint is worked out from the members, not from the parameter, which has been moved from
// by then. This relies on cfg_ and svc_ being declared before endpoint_ in the class, since
// members are initialised in declaration order.
Client::Client(Config cfg, const ServiceInfo& svc)
    : cfg_(std::move(cfg)), svc_(svc), endpoint_(ResolveEndpoint(cfg_.env, svc_, cfg_.region)) {}

core::Error Client::apiError(std::string_view operation, const Raw& raw) const {
  auto p = std::make_shared<ApiError>(ParseErrorBody(raw.body, raw.status));
  // What the body says comes first; the code and request id from the headers only fill gaps.
  if (p->code.empty()) p->code = shortCode(raw.error_type);
  if (p->request_id.empty()) p->request_id = raw.request_id;
  std::string text = core::Sprintf("%s %s: HTTP %s", svc_.id, operation, raw.status_text);
  if (!p->code.empty()) text += ": " + p->code;
  if (!p->message.empty()) text += ": " + p->message;
  if (!p->request_id.empty()) text += " (request id " + p->request_id + ")";
  // The code is copied before the payload is moved into the error: the order
  // in which a call's arguments are evaluated is unspecified, and reading
  // p->code after the move dereferences an empty pointer.
  std::string code = p->code;
  return core::Error::WithPayload(std::move(text), std::move(p), std::move(code));
}

core::Result<Client::Raw> Client::call(const core::Context& ctx, std::string_view operation,
                                       const std::string& content_type,
                                       const std::string& target, const std::string& body) {
  // Puts the service id and operation in front of an error. Errors from apiError already carry
  // both and are returned without it.
  auto fail = [&](const core::Error& e) { return e.Wrap(core::Sprintf("%s %s", svc_.id, operation)); };
  if (cfg_.region.empty() || endpoint_.empty()) return fail(ErrNoRegion());
  // The region becomes part of a host name and of the signature's scope.
  if (!validRegion(cfg_.region)) return fail(core::Error(core::Sprintf("invalid AWS region %q", cfg_.region)));
  if (!cfg_.credentials) return fail(ErrNoCredentials());
  core::Clock& clock = cfg_.clock != nullptr ? *cfg_.clock : core::RealClock();

  core::Duration backoff = retry_.base_backoff;
  for (int attempt = 1;; ++attempt) {
    // Credentials are fetched and the request is built and signed anew for each attempt: a SigV4
    // signature carries its time, and a provider told of a refusal gets the chance to return other
    // keys.
    auto creds = cfg_.credentials->Retrieve(ctx);
    if (!creds) return fail(creds.error());
    auto req = xnet::NewRequest(ctx, "POST", endpoint_ + "/");
    if (!req) return fail(req.error());
    req->header.Set("Content-Type", content_type);
    if (!target.empty()) req->header.Set("X-Amz-Target", target);
    // The bytes signed here must be the bytes sent by SetBody below, because the signature covers
    // a hash of the payload.
    SignRequest(*req, body, *creds, cfg_.region, svc_.signing_name, clock.Now());
    req->SetBody(body);
    auto a = internal::Exchange(cfg_.http, std::move(*req));

    bool transient;
    core::Error err("");
    if (!a) {
      // Once the caller's context has ended, another attempt could not finish either, so the
      // failure is returned without a wait.
      if (ctx.IsDone()) return fail(a.error());
      transient = true;
      err = fail(a.error());
    } else if (a->status >= 200 && a->status <= 299) {
      Raw raw;
      raw.status = a->status;
      raw.status_text = a->status_text;
      raw.body = std::move(a->body);
      return raw;
    } else {
      Raw raw;
      raw.status = a->status;
      raw.status_text = a->status_text;
      raw.body = std::move(a->body);
      raw.request_id = a->header.Get("X-Amzn-Requestid");
      if (raw.request_id.empty()) raw.request_id = a->header.Get("X-Amz-Request-Id");
      raw.error_type = a->header.Get("X-Amzn-Errortype");
      err = apiError(operation, raw);
      const ApiError* p = err.As<ApiError>();
      transient = a->status >= 500 || a->status == 429 || (p != nullptr && throttling(p->code));
      // The refusal is reported to the provider but does not make the attempt transient: a 403
      // with "ExpiredToken" returns its error now, and a later call asks the provider again.
      if (p != nullptr && credentialsRefused(p->code)) cfg_.credentials->Refused(*creds);
    }
    // The attempt count is tested after the exchange, so at least one attempt is made even with
    // max_attempts of 0. With the default policy the waits are 100 ms and 200 ms, and the third
    // failure is returned.
    if (!transient || attempt >= retry_.max_attempts) return err;
    // If the context ends during the wait, the caller gets the context's error and not that of the
    // last attempt.
    if (!core::SleepFor(ctx, backoff, clock)) return fail(ctx.Err().value_or(core::ErrCanceled()));
    // The cap applies from the second wait on; base_backoff itself is used as given.
    backoff = std::min(backoff * 2, retry_.max_backoff);
  }
}

core::Result<core::Json> Client::Json(const core::Context& ctx, std::string_view operation,
                                      const core::Json& input) {
  std::string target = std::string(svc_.target_prefix) + "." + std::string(operation);
  auto raw = call(ctx, operation, "application/x-amz-json-1.1", target,
                  core::DumpJson(input.is_null() ? core::Json::object() : input));
  if (!raw) return raw.error();
  // A successful answer without a body counts as an empty object; the parser would otherwise
  // report it as malformed.
  if (raw->body.empty()) return core::Json::object();
  auto j = core::ParseJson(raw->body);
  if (!j) return j.error().Wrap(core::Sprintf("%s %s: malformed answer", svc_.id, operation));
  return j;
}

core::Result<XmlAnswer> Client::Query(const core::Context& ctx, std::string_view action,
                                      const std::map<std::string, std::string>& params) {
  // Works on a copy, in which Action and Version replace entries of the same names passed by the
  // caller.
  std::map<std::string, std::string> all = params;
  all["Action"] = std::string(action);
  all["Version"] = std::string(svc_.api_version);
  auto raw = call(ctx, action, "application/x-www-form-urlencoded; charset=utf-8", "",
                  FormEncode(all));
  if (!raw) return raw.error();
  XmlAnswer out;
  // Texts keep their bytes as sent: a CR LF read as LF made a downloaded log
  // portion shorter than the file bytes its marker counts, and the position
  // worked out from its length fell back into lines already sent.
  auto parsed = out.doc().load_buffer(raw->body.data(), raw->body.size(),
                                      pugi::parse_default & ~pugi::parse_eol);
  // Root is checked as well as the parse result, so a successful Query has a document element.
  if (!parsed || !out.Root()) {
    return core::Error(core::Sprintf("%s %s: malformed XML answer: %s", svc_.id, action,
                                     parsed.description()));
  }
  return out;
}

}  // namespace aws
