// imds.h: the instance metadata service (IMDSv2): a session token from a PUT,
// then GETs below /latest/ that carry it. Used for instance credentials here
// and for the instance's identity and region by the cloud integrations.
//
//   aws::Imds imds(aws::Env::Process(), http);      // http: its own limits
//   auto doc = imds.Get(ctx, "dynamic/instance-identity/document");
//
// The address is http://169.254.169.254 unless AWS_EC2_METADATA_SERVICE_ENDPOINT
// names another; with AWS_EC2_METADATA_DISABLED "true" nothing is ever sent.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "aws/env.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/result.h"
#include "xnet/transport.h"

namespace aws {

inline constexpr std::string_view kImdsDefaultEndpoint = "http://169.254.169.254";

class Imds {
 public:
  // A client without an overall limit gets one of 1 s per request: off an
  // instance the address leads nowhere, and nothing should wait on it long.
  Imds(Env env, xnet::Client http, core::Clock* clock = nullptr);

  // True when AWS_EC2_METADATA_DISABLED is "true".
  bool Disabled() const;
  // The base URL, without a trailing "/".
  std::string Endpoint() const;

  // The text at /latest/<path>. Errors: ErrNotFound (wrapped) when disabled
  // or for a 404; the transport's error when nothing answers; "instance
  // metadata: HTTP <status>" for other statuses.
  core::Result<std::string> Get(const core::Context& ctx, std::string_view path);

 private:
  core::Result<std::string> token(const core::Context& ctx);

  Env env_;
  xnet::Client http_;
  core::Clock* clock_;
  std::mutex mu_;
  std::string token_;                      // guarded by mu_
  std::optional<core::SteadyTime> renew_;  // guarded by mu_
};

}  // namespace aws
