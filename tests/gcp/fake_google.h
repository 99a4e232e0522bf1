// fake_google.h: a loopback stand-in for Google's token endpoint, the
// metadata server and the Cloud Monitoring API, strict about what it is sent:
// assertions are verified with `openssl dgst -verify`, API calls must carry
// the bearer token it issued.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/format.h"
#include "core/json.h"
#include "gcp/credentials.h"
#include "gcp/test_key.h"
#include "testlib/fakeservice/fake_service.h"

namespace gcp_test {

using testlib::fakeservice::Answer;
using testlib::fakeservice::Recorded;

// The value of a form or query parameter ("" when absent), decoded.
inline std::string Param(std::string_view query, std::string_view key) {
  // The first pair with a matching key wins when a key is repeated. After the last pair amp equals
  // the size, so pos moves one past it and the loop ends. Only values are decoded; keys are
  // compared as sent.
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view pair = query.substr(pos, amp - pos);
    // A pair without '=' leaves eq at npos, so the whole pair is the key and its value is empty.
    size_t eq = pair.find('=');
    if (pair.substr(0, eq) == key) {
      std::string out;
      std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
      for (size_t i = 0; i < v.size(); ++i) {
        // For "a%3Db" the '%' at 1 takes "3D" (61, '='), moves i to 3, and the loop goes on at
        // 'b'. A '%' with fewer than two characters after it is copied as it stands.
        if (v[i] == '+') out.push_back(' ');
        else if (v[i] == '%' && i + 2 < v.size()) {
          out.push_back(static_cast<char>(std::stoi(std::string(v.substr(i + 1, 2)), nullptr, 16)));
          i += 2;
        } else out.push_back(v[i]);
      }
      return out;
    }
    pos = amp + 1;
  }
  return "";
}

inline Answer ApiErrorAnswer(int http, const std::string& status, const std::string& message) {
  core::Json j = {{"error", {{"code", http}, {"message", message}, {"status", status}}}};
  return Answer::Json(http, core::DumpJson(j));
}

// Requests arrive at handle(), which routes by path. issue() keeps the newest token in issued_,
// and the /v3/ branch accepts that one alone. The service's handler holds this pointer, so the
// object has to stay where it was built; its mutex already rules out copies and moves.
class FakeGoogle {
 public:
  using ApiHandler = std::function<Answer(const Recorded&)>;

  FakeGoogle() {
    auto s = testlib::fakeservice::FakeService::Start({.tls = false});
    if (!s) std::abort();
    svc_ = std::move(*s);
    svc_->SetHandler([this](const Recorded& r) { return handle(r); });
  }

  std::string Base() const { return "http://" + svc_->HostPort(); }
  std::string HostPort() const { return svc_->HostPort(); }
  std::string TokenUri() const { return Base() + "/token"; }
  testlib::fakeservice::FakeService& service() { return *svc_; }

  // Takes effect for the next /v3/ request; one already past the copy in handle() finishes with
  // the former handler.
  void SetApi(ApiHandler h) {
    std::lock_guard lk(mu_);
    api_ = std::move(h);
  }
  // Counts tokens issued, whether for an assertion, a refresh token or through the metadata path.
  // Refused requests do not add to it.
  int TokenRequests() const { return token_requests_.load(); }
  // The "expires_in" of the tokens issued from now on (3600 at first).
  void SetTokenLifetime(int64_t seconds) { token_lifetime_ = seconds; }
  // The same sent as a JSON string, as some token services do ("" for a number again).
  void SetTokenLifetimeText(std::string text) {
    std::lock_guard lk(mu_);
    token_lifetime_text_ = std::move(text);
  }
  // The token endpoint's own clock, in Unix seconds; none (at first): no
  // check of an assertion's times. With one, an assertion issued after it, or
  // already ended by it, is refused as the real endpoint refuses it.
  void SetServerTime(std::optional<int64_t> unix_seconds) {
    std::lock_guard lk(mu_);
    server_time_ = unix_seconds;
  }
  // Includes /v3/ requests refused with 401 or 405, because the count goes up before the checks.
  int ApiRequests() const { return api_requests_.load(); }
  // One of "header", "signature does not verify", "claims" or "timeframe", from the latest refused
  // assertion. A later good assertion does not clear it.
  std::string LastAssertionProblem() const {
    std::lock_guard lk(mu_);
    return assertion_problem_;
  }

  // A service-account key file naming this fake's token endpoint.
  std::string ServiceAccountFile(const std::string& dir, const std::string& project = "proj-1") const {
    // token() compares the key id, email and token URI with these same values, so change both
    // places together. The project argument alters project_id alone; the email stays the same.
    core::Json j = {{"type", "service_account"},
                    {"project_id", project},
                    {"private_key_id", "kid-7"},
                    {"private_key", TestKey::Get().pem},
                    {"client_email", "agent@proj-1.iam.gserviceaccount.com"},
                    {"token_uri", TokenUri()}};
    std::string path = dir + "/sa.json";
    WriteFileText(path, core::DumpJson(j));
    return path;
  }
  std::string AuthorizedUserFile(const std::string& dir) const {
    // The id, secret and refresh token must equal the literals in the refresh_token branch of
    // token().
    core::Json j = {{"type", "authorized_user"},
                    {"client_id", "cid"},
                    {"client_secret", "csecret"},
                    {"refresh_token", "rtoken"},
                    {"token_uri", TokenUri()}};
    std::string path = dir + "/user.json";
    WriteFileText(path, core::DumpJson(j));
    return path;
  }

  // Settings that reach only this fake: metadata server skipped unless asked.
  gcp::Settings Settings(bool metadata = false) const {
    gcp::Settings s;
    // The metadata host is a bare host:port, while the monitoring endpoint includes the scheme.
    s.metadata_host = HostPort();
    s.skip_metadata = !metadata;
    s.monitoring_endpoint = Base();
    return s;
  }

 private:
  std::optional<Answer> handle(const Recorded& r) {
    if (r.path == "/token") return token(r);
    if (r.path.rfind("/computeMetadata/v1/", 0) == 0) return metadata(r);
    if (r.path.rfind("/v3/", 0) == 0) {
      ++api_requests_;
      // The list methods are GETs without a body.
      if (r.method != "GET" || !r.raw_body.empty()) {
        return ApiErrorAnswer(405, "METHOD_NOT_ALLOWED", "list methods are GET without a body");
      }
      std::string issued;
      {
        std::lock_guard lk(mu_);
        issued = issued_;
      }
      // Without the empty check, a header of "Bearer " with nothing after it would match before
      // any token was issued.
      if (issued.empty() || r.Header("Authorization") != "Bearer " + issued) {
        return ApiErrorAnswer(401, "UNAUTHENTICATED", "bad or missing bearer token");
      }
      // The handler is copied under the lock but runs after its release, so it may itself call
      // SetApi or another method that takes mu_.
      ApiHandler h;
      {
        std::lock_guard lk(mu_);
        h = api_;
      }
      if (!h) return ApiErrorAnswer(404, "NOT_FOUND", "no API handler");
      return h(r);
    }
    return Answer::Status(404);
  }

  // Takes mu_ itself, so callers must not hold it. Each call retires the token before it: once
  // "tok-2" is out, an API call with "tok-1" gets 401.
  Answer issue() {
    int n = ++token_requests_;
    std::lock_guard lk(mu_);
    issued_ = "tok-" + std::to_string(n);
    core::Json j = {{"access_token", issued_}, {"expires_in", token_lifetime_.load()}, {"token_type", "Bearer"}};
    if (!token_lifetime_text_.empty()) j["expires_in"] = token_lifetime_text_;
    return Answer::Json(200, core::DumpJson(j));
  }

  Answer token(const Recorded& r) {
    // The content type is compared whole, so one with a charset parameter added is refused.
    if (r.method != "POST" || r.Header("Content-Type") != "application/x-www-form-urlencoded") {
      return Answer::Json(400, R"({"error":"invalid_request"})");
    }
    std::string grant = Param(r.body, "grant_type");
    if (grant == "urn:ietf:params:oauth:grant-type:jwt-bearer") {
      std::string jwt = Param(r.body, "assertion");
      std::string problem;
      // Without a dot the substr yields the whole text, and the npos test below then refuses it. A
      // missing "kid" is accepted, but one that is present must match the key file.
      size_t first_dot = jwt.find('.');
      auto header = core::ParseJson(FromBase64Url(jwt.substr(0, first_dot)));
      if (first_dot == std::string::npos || !header || !header->is_object() ||
          (*header)["alg"] != "RS256" || (*header)["typ"] != "JWT" ||
          (header->contains("kid") && (*header)["kid"] != "kid-7")) {
        problem = "header";
      } else if (!OpensslVerifies(jwt, TestKey::Get().pub_file)) {
        problem = "signature does not verify";
      } else {
        // The claims lie between the first and last dots: in "h.c.s" a is 1 and b is 3, which
        // gives "c".
        size_t a = jwt.find('.'), b = jwt.rfind('.');
        auto claims = core::ParseJson(FromBase64Url(jwt.substr(a + 1, b - a - 1)));
        // The audience includes this fake's port, so an assertion meant for another instance fails
        // here. The lifetime must be exactly 3600 seconds; 3599 is refused.
        if (!claims || (*claims)["aud"] != TokenUri() ||
            (*claims)["iss"] != "agent@proj-1.iam.gserviceaccount.com" ||
            (*claims)["scope"] != std::string(gcp::kMonitoringReadScope) ||
            (*claims)["exp"].get<int64_t>() - (*claims)["iat"].get<int64_t>() != 3600) {
          problem = "claims";
        } else {
          // With the clock at 1000, an iat of 1000 passes and 1001 fails; an exp of 1000 fails
          // too. This lock ends with the block, before the same mutex is taken again to record the
          // problem.
          std::lock_guard lk(mu_);
          if (server_time_ && ((*claims)["iat"].get<int64_t>() > *server_time_ ||
                               (*claims)["exp"].get<int64_t>() <= *server_time_)) {
            problem = "timeframe";
          }
        }
      }
      if (!problem.empty()) {
        std::lock_guard lk(mu_);
        assertion_problem_ = problem;
        return Answer::Json(400, R"({"error":"invalid_grant","error_description":"bad assertion"})");
      }
      return issue();
    }
    if (grant == "refresh_token") {
      if (Param(r.body, "client_id") != "cid" || Param(r.body, "client_secret") != "csecret" ||
          Param(r.body, "refresh_token") != "rtoken") {
        return Answer::Json(400, R"({"error":"invalid_grant"})");
      }
      return issue();
    }
    return Answer::Json(400, R"({"error":"unsupported_grant_type"})");
  }

  Answer metadata(const Recorded& r) {
    // This check precedes the method check, so a POST without the header gets 403, not 405.
    if (r.Header("Metadata-Flavor") != "Google") return Answer::Status(403);
    if (r.method != "GET") return Answer::Status(405);
    Answer a;
    if (r.path == "/computeMetadata/v1/project/project-id") {
      a = Answer::Status(200);
      // The newline is part of the body, so a client has to trim it to arrive at "meta-proj".
      a.body = "meta-proj\n";
    } else if (r.path == "/computeMetadata/v1/instance/service-accounts/default/token") {
      // Shares issued_ with the token endpoint, so a token fetched here displaces one obtained
      // there.
      a = issue();
    } else {
      a = Answer::Status(404);
    }
    a.Header("Metadata-Flavor", "Google");
    return a;
  }

  std::unique_ptr<testlib::fakeservice::FakeService> svc_;
  // Also guards api_, issued_ and assertion_problem_. It is mutable so that the const
  // LastAssertionProblem() can lock it.
  mutable std::mutex mu_;
  ApiHandler api_;
  std::string issued_;
  std::string assertion_problem_;
  std::optional<int64_t> server_time_;  // guarded by mu_
  // The counters and the numeric lifetime are atomic because their accessors do not take mu_.
  std::atomic<int> token_requests_{0};
  std::atomic<int64_t> token_lifetime_{3600};
  std::string token_lifetime_text_;  // guarded by mu_
  std::atomic<int> api_requests_{0};
};

}  // namespace gcp_test
