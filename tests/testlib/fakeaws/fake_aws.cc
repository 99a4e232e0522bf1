// fake_aws.cc: signature checking, form parsing and dispatch of the AWS fakes.
#include "testlib/fakeaws/fake_aws.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>
#include <atomic>

#include "aws/sigv4.h"
#include "testlib/wait/wait_until.h"

namespace testlib::fakeaws {
namespace {

// Answers HTTP requests as several AWS services would, after recomputing each request's signature.
// Start hooks answer() to the server; answer() runs SignatureProblem, then the region, token,
// method, path and Host checks, then picks JSON 1.1 or Query by the X-Amz-Target header. A request
// that passes its protocol's checks is recorded in calls_ and given to the handler registered for
// its service and action. mu_ guards handlers, expectations and records, and is released before a
// handler runs, so handlers may call back into the fake.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes form escapes: "a+b%2Fc" becomes "a b/c". A cut or non-hex escape fails the whole string
// rather than passing through.
std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // Both hex digits must exist: "%2" has size 2, so 0 + 2 >= 2 refuses it, while "%2F" has
      // size 3 and passes.
      if (i + 2 >= s.size()) return std::nullopt;
      int h = hexValue(s[i + 1]), l = hexValue(s[i + 2]);
      if (h < 0 || l < 0) return std::nullopt;
      out += static_cast<char>(h * 16 + l);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// What each service accepts: the Query protocol's Version, or the JSON
// 1.1 protocol's target prefix. A request for another API version or
// target is refused as the service refuses it.
struct ServiceApi {
  const char* signing_name;
  const char* version;        // Query services
  const char* target_prefix;  // JSON 1.1 services
};
// Each row sets either a version or a target prefix, never both, and answer() refuses a request
// whose protocol's column is null.
constexpr ServiceApi kApis[] = {
    {"ec2", "2016-11-15", nullptr},        {"rds", "2014-10-31", nullptr},
    {"monitoring", "2010-08-01", nullptr}, {"sts", "2011-06-15", nullptr},
    {"ssm", nullptr, "AmazonSSM"},         {"logs", nullptr, "Logs_20140328"},
};

const ServiceApi* apiOf(std::string_view service) {
  for (const auto& a : kApis) {
    if (service == a.signing_name) return &a;
  }
  return nullptr;
}

std::string requestId() {
  // One counter for the whole process, atomic since answers may be built on several threads; the
  // first id ends in 000000000001.
  static std::atomic<int> n{0};
  char buf[64];
  std::snprintf(buf, sizeof buf, "00000000-fake-4000-8000-%012d", ++n);
  return buf;
}

}  // namespace

// Signs the received request again with the given secret and compares the results, after checks
// that give a more precise reason than a mismatch would. region_out and service_out are written
// only on success; after a refusal they keep their old values.
std::optional<std::string> SignatureProblem(const Recorded& r, std::string_view key,
                                            std::string_view secret, std::string* region_out,
                                            std::string* service_out) {
  std::string auth = r.Header("Authorization");
  std::string prefix = std::string("AWS4-HMAC-SHA256 Credential=") + std::string(key) + "/";
  if (auth.rfind(prefix, 0) != 0) return "unknown key or scheme: " + auth;
  auto sh = auth.find("SignedHeaders=");
  auto sig = auth.find(", Signature=");
  auto comma = auth.find(',');
  // 14 is the length of "SignedHeaders=". These order checks keep the two substr lengths below
  // from wrapping around when the parts arrive in another order.
  if (sh == std::string::npos || sig == std::string::npos || comma == std::string::npos ||
      sig < sh + 14 || comma < prefix.size()) {
    return "malformed Authorization";
  }
  std::string names = auth.substr(sh + 14, sig - sh - 14);
  // day/region/service/aws4_request
  std::string scope = auth.substr(prefix.size(), comma - prefix.size());
  std::vector<std::string> parts;
  // Splits on slashes and keeps empty pieces, so DAY/eu-west-1/ec2/aws4_request gives four parts
  // and a doubled slash gives five, which is refused.
  for (size_t start = 0;;) {
    size_t slash = scope.find('/', start);
    parts.push_back(scope.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (parts.size() != 4 || parts[3] != "aws4_request") return "malformed scope " + scope;
  aws::SignInput in;
  in.method = r.method;
  in.path = r.path;
  in.query = r.query;
  in.payload = r.body;
  in.region = parts[1];
  in.service = parts[2];
  std::string amz = r.Header("X-Amz-Date");
  std::tm tm{};
  if (std::sscanf(amz.c_str(), "%4d%2d%2dT%2d%2d%2dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec) != 6) {
    return "no X-Amz-Date";
  }
  // std::tm counts years from 1900 and months from 0, so 2016 becomes 116 and month 11 becomes 10.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // timegm reads the fields as UTC; mktime would shift them by the local zone.
  in.time = std::chrono::system_clock::from_time_t(timegm(&tm));
  if (aws::AmzDay(in.time) != parts[0]) return "scope day differs from X-Amz-Date";
  bool host_signed = false;
  for (size_t start = 0; start <= names.size();) {
    size_t semi = names.find(';', start);
    if (semi == std::string::npos) semi = names.size();
    std::string name = names.substr(start, semi - start);
    if (!r.HasHeader(name)) return "signed header missing: " + name;
    if (name == "host") host_signed = true;
    in.headers.emplace_back(name, r.Header(name));
    start = semi + 1;
  }
  if (!host_signed) return "host not signed";
  // The date and, with temporary credentials, the session token are refused
  // unless the signature covers them.
  if ((";" + names + ";").find(";x-amz-date;") == std::string::npos) return "x-amz-date not signed";
  // Semicolons on both ends make this a whole-name match, so a longer header name that merely
  // contains this one does not count.
  if (r.HasHeader("X-Amz-Security-Token") &&
      (";" + names + ";").find(";x-amz-security-token;") == std::string::npos) {
    return "x-amz-security-token not signed";
  }
  // Each signed header once, in the canonical order: a list the signer did
  // not sort, or that names a field twice, is not what was signed.
  {
    std::vector<std::string> listed;
    for (size_t start = 0; start <= names.size();) {
      size_t semi = names.find(';', start);
      if (semi == std::string::npos) semi = names.size();
      listed.push_back(names.substr(start, semi - start));
      start = semi + 1;
    }
    for (size_t i = 1; i < listed.size(); ++i) {
      // Strictly less catches both cases at once: "x-amz-date;host" is out of order, and
      // "host;host" compares equal.
      if (!(listed[i - 1] < listed[i])) return "SignedHeaders not sorted or repeated: " + names;
    }
    for (const auto& n : listed) {
      for (char ch : n) {
        if (ch >= 'A' && ch <= 'Z') return "SignedHeaders not lower-case: " + names;
      }
    }
  }
  {
    size_t hosts = 0;
    for (const auto& h : r.headers) hosts += h.first == "Host" ? 1 : 0;
    if (hosts != 1) return "Host sent " + std::to_string(hosts) + " times";
  }
  aws::Credentials c{std::string(key), std::string(secret), "", {}, ""};
  // Compares the whole header, so scope, header list and spacing must match what Sign writes,
  // along with the signature.
  if (aws::Sign(in, c).authorization != auth) return "signature mismatch";
  if (region_out != nullptr) *region_out = parts[1];
  if (service_out != nullptr) *service_out = parts[2];
  return std::nullopt;
}

std::optional<Params> ParseForm(std::string_view body) {
  Params out;
  while (!body.empty()) {
    size_t amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    if (pair.empty()) continue;
    // The pair is split before unescaping, so an escaped separator stays data: "a=b%3Dc" gives a
    // the value "b=c". Without an equals sign the value is empty. Names are compared after
    // unescaping, so "a" and "%61" count as the same parameter.
    size_t eq = pair.find('=');
    auto k = unescape(pair.substr(0, eq));
    auto v = unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!k || !v) return std::nullopt;
    // A parameter given twice is refused: the service keeps only one of them.
    if (!out.emplace(*k, *v).second) return std::nullopt;
  }
  return out;
}

// Works in one pass over the input, so the ampersands it writes are not escaped again. Apostrophes
// stay as they are.
std::string XmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// result goes in unescaped because it is XML itself; callers run XmlEscape on plain text inside
// it. The action names both wrapper elements.
Answer QueryOk(std::string_view action, std::string_view result, std::string_view ns) {
  std::string a(action);
  return Answer::Json(200, "<?xml version=\"1.0\"?>\n<" + a + "Response xmlns=\"" + std::string(ns) +
                               "\">\n  <" + a + "Result>" + std::string(result) + "</" + a +
                               "Result>\n  <ResponseMetadata><RequestId>" + requestId() +
                               "</RequestId></ResponseMetadata>\n</" + a + "Response>\n")
      .Header("Content-Type", "text/xml");
}

Answer Ec2Ok(std::string_view action, std::string_view body) {
  std::string a(action);
  return Answer::Json(200, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<" + a + "Response xmlns=\"" +
                               kEc2Ns + "\">\n  <requestId>" + requestId() + "</requestId>" +
                               std::string(body) + "\n</" + a + "Response>\n")
      .Header("Content-Type", "text/xml;charset=UTF-8");
}

// code and message are escaped here, since messages quote text from the request, such as an
// unknown action name.
Answer QueryError(int status, std::string_view code, std::string_view message) {
  return Answer::Json(status, "<ErrorResponse><Error><Type>Sender</Type><Code>" + XmlEscape(code) +
                                  "</Code><Message>" + XmlEscape(message) +
                                  "</Message></Error><RequestId>" + requestId() +
                                  "</RequestId></ErrorResponse>")
      .Header("Content-Type", "text/xml");
}

core::Result<std::unique_ptr<FakeAws>> FakeAws::Start() {
  fakeservice::Options o;
  o.tls = false;
  auto svc = fakeservice::FakeService::Start(o);
  if (!svc) return svc.error();
  std::unique_ptr<FakeAws> f(new FakeAws());
  f->svc_ = std::move(*svc);
  FakeAws* self = f.get();
  // Set after svc_ is in place, because answer() reads svc_->HostPort(). The raw pointer stays
  // good when the unique_ptr is moved, as the object itself does not move.
  f->svc_->SetHandler([self](const Recorded& r) { return self->answer(r); });
  return f;
}

std::string FakeAws::Url() const { return "http://" + svc_->HostPort(); }

void FakeAws::ExpectRegion(std::string region) {
  std::lock_guard<std::mutex> lock(mu_);
  region_ = std::move(region);
}

void FakeAws::ExpectSessionToken(std::string token) {
  std::lock_guard<std::mutex> lock(mu_);
  token_ = std::move(token);
}

void FakeAws::OnQuery(std::string service, std::string action, QueryHandler h) {
  std::lock_guard<std::mutex> lock(mu_);
  query_[{std::move(service), std::move(action)}] = std::move(h);
}

void FakeAws::OnJson(std::string service, std::string operation, JsonHandler h) {
  std::lock_guard<std::mutex> lock(mu_);
  json_[{std::move(service), std::move(operation)}] = std::move(h);
}

std::vector<Call> FakeAws::Calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

std::vector<Call> FakeAws::Calls(std::string_view action) const {
  std::vector<Call> out;
  // Filters the copy returned by the other overload, which takes mu_ itself; locking here too
  // would deadlock, as std::mutex is not recursive.
  for (auto& c : Calls()) {
    if (c.action == action) out.push_back(c);
  }
  return out;
}

std::vector<std::string> FakeAws::Refused() const {
  std::lock_guard<std::mutex> lock(mu_);
  return refused_;
}

bool FakeAws::WaitForCalls(size_t n, core::Duration timeout) const {
  return testlib::WaitUntil([&] { return Calls().size() >= n; },
                            std::chrono::duration_cast<std::chrono::milliseconds>(timeout));
}

// Every path returns an answer. Signature, region and token refusals go to refused_, while later
// refusals show only in the answer, and calls_ holds just the requests that got as far as the
// handler lookup.
std::optional<Answer> FakeAws::answer(const Recorded& r) {
  Call call;
  auto bad = SignatureProblem(r, kAccessKey, kSecretKey, &call.region, &call.service);
  std::string want_region, want_token;
  {
    std::lock_guard<std::mutex> lock(mu_);
    want_region = region_;
    want_token = token_;
  }
  // call.region is filled only when the signature held, hence the test of bad first.
  if (!bad && !want_region.empty() && call.region != want_region) {
    bad = "region " + call.region + ", expected " + want_region;
  }
  if (bad) {
    std::lock_guard<std::mutex> lock(mu_);
    refused_.push_back(*bad);
    return QueryError(403, "SignatureDoesNotMatch", *bad);
  }
  // The signature already covers a token sent (SignatureProblem); with
  // temporary credentials it must also be the one issued with the keys.
  if (!want_token.empty() && r.Header("X-Amz-Security-Token") != want_token) {
    std::string why = r.HasHeader("X-Amz-Security-Token") ? "session token differs" : "session token missing";
    std::lock_guard<std::mutex> lock(mu_);
    refused_.push_back(why);
    return QueryError(403, "InvalidClientTokenId", "The security token included in the request is invalid.");
  }
  if (r.method != "POST" || r.path != "/") return QueryError(400, "InvalidAction", "POST / only");
  if (r.Header("Host") != svc_->HostPort()) {
    return QueryError(400, "InvalidHost", "Host " + r.Header("Host") + ", expected " + svc_->HostPort());
  }
  const ServiceApi* api = apiOf(call.service);
  if (api == nullptr) return QueryError(400, "UnknownService", "no service " + call.service);

  std::string target = r.Header("X-Amz-Target");
  if (!target.empty()) {
    if (r.Header("Content-Type") != "application/x-amz-json-1.1") {
      return Answer::Json(400, R"({"__type":"SerializationException"})");
    }
    // Splits at the last dot: "AmazonSSM.GetParameter" gives the prefix "AmazonSSM" and the action
    // "GetParameter".
    auto dot = target.rfind('.');
    call.action = dot == std::string::npos ? target : target.substr(dot + 1);
    if (api->target_prefix == nullptr || dot == std::string::npos ||
        target.substr(0, dot) != api->target_prefix || !r.query.empty()) {
      return Answer::Json(400, R"({"__type":"UnknownOperationException"})");
    }
    call.input = r.BodyJson();
    if (!call.input.is_object()) return Answer::Json(400, R"({"__type":"SerializationException"})");
    JsonHandler h;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Recorded before the lookup, so a call without a handler still shows in Calls() although it
      // is answered with an error.
      calls_.push_back(call);
      auto it = json_.find({call.service, call.action});
      if (it != json_.end()) h = it->second;
    }
    if (!h) return Answer::Json(400, R"({"__type":"UnknownOperationException"})");
    return h(call);
  }

  // A prefix match, so a charset parameter after the media type is accepted.
  if (r.Header("Content-Type").rfind("application/x-www-form-urlencoded", 0) != 0) {
    return QueryError(400, "MalformedQueryString", "form body expected");
  }
  auto form = ParseForm(r.body);
  if (!form) return QueryError(400, "MalformedQueryString", "bad escape");
  // operator[] adds an empty string for an absent name, so missing and empty are refused alike
  // below. Both are then erased, leaving params with the action's own parameters.
  call.action = (*form)["Action"];
  std::string version = (*form)["Version"];
  form->erase("Action");
  form->erase("Version");
  call.params = std::move(*form);
  if (call.action.empty() || version.empty()) {
    return QueryError(400, "MissingAction", "Action and Version are required");
  }
  // A null version marks a JSON service; it is tested first because comparing a string with a null
  // pointer is undefined.
  if (api->version == nullptr || version != api->version) {
    return QueryError(400, "InvalidParameterValue", "no API version " + version + " of " + call.service);
  }
  if (!r.query.empty()) return QueryError(400, "MalformedQueryString", "parameters in the URL and the body");
  QueryHandler h;
  {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(call);
    auto it = query_.find({call.service, call.action});
    if (it != query_.end()) h = it->second;
  }
  if (!h) return QueryError(400, "InvalidAction", "no such action " + call.action);
  return h(call);
}

}  // namespace testlib::fakeaws
