// imds.cc: IMDSv2 sessions and reads.
#include "aws/imds.h"

#include "aws/fetch.h"

namespace aws {
namespace {

// Reads text from the instance metadata service over HTTP. Get checks the disabling variable,
// obtains a session token through token, then sends a GET that carries it. The token and its
// renewal time are cached in the object and shared between callers under mu_, so one PUT serves
// many reads until the renewal time passes or a 401 arrives.
constexpr auto kDefaultTimeout = std::chrono::seconds(1);
// The session token lives six hours; it is renewed a minute early.
constexpr auto kTokenTtl = std::chrono::hours(6);
// The same span as kTokenTtl, in seconds: 6 * 3600 = 21600. Change both together, or the cache
// would keep a token for another time than was requested.
constexpr std::string_view kTokenTtlText = "21600";
constexpr auto kTokenMargin = std::chrono::minutes(1);

}  // namespace

Imds::Imds(Env env, xnet::Client http, core::Clock* clock)
    : env_(std::move(env)), http_(std::move(http)),
      clock_(clock != nullptr ? clock : &core::RealClock()) {
  if (http_.timeout.count() == 0) http_.timeout = kDefaultTimeout;
}

bool Imds::Disabled() const { return env_.IsTrue("AWS_EC2_METADATA_DISABLED"); }

std::string Imds::Endpoint() const {
  std::string base = env_.Value("AWS_EC2_METADATA_SERVICE_ENDPOINT");
  if (base.empty()) base = kImdsDefaultEndpoint;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

core::Result<std::string> Imds::token(const core::Context& ctx) {
  // Held across the PUT, so callers that arrive together wait here and then reuse the one new
  // token.
  std::lock_guard<std::mutex> lock(mu_);
  if (!token_.empty() && renew_ && clock_->Steady() < *renew_) return token_;
  auto a = internal::Simple(http_, ctx, "PUT", Endpoint() + "/latest/api/token",
                            {{"X-Aws-Ec2-Metadata-Token-Ttl-Seconds", std::string(kTokenTtlText)}});
  if (!a) return a.error();
  if (a->status != 200) return core::Error("instance metadata: token request: HTTP " + a->status_text);
  // The token travels in a header: it must not be able to start another.
  if (a->body.empty() || a->body.find_first_of("\r\n") != std::string::npos) {
    return core::Error("instance metadata: unusable session token");
  }
  token_ = a->body;
  renew_ = clock_->Steady() + kTokenTtl - kTokenMargin;
  return token_;
}

core::Result<std::string> Imds::Get(const core::Context& ctx, std::string_view path) {
  if (Disabled()) return core::ErrNotFound().WrapAs("disabled by AWS_EC2_METADATA_DISABLED");
  auto t = token(ctx);
  if (!t) return t.error();
  auto a = internal::Simple(http_, ctx, "GET", Endpoint() + "/latest/" + std::string(path),
                            {{"X-Aws-Ec2-Metadata-Token", *t}});
  if (!a) return a.error();
  if (a->status == 404) return core::ErrNotFound().WrapAs("instance metadata: no " + std::string(path));
  if (a->status == 401) {
    // token released mu_ when it returned, so locking again cannot deadlock. This call still fails
    // with the 401 below; the empty token_ alone makes the next one renew, whatever renew_ holds.
    std::lock_guard<std::mutex> lock(mu_);
    token_.clear();  // expired early: the next call asks for a new one
  }
  if (a->status != 200) return core::Error("instance metadata: HTTP " + a->status_text);
  return std::move(a->body);
}

}  // namespace aws
