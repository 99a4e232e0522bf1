// config.h: the process's default AWS configuration: region, credential
// chain, endpoint overrides and the HTTP client that carries every call.
//
//   auto cfg = aws::LoadDefaultConfig();                 // from the environment
//   if (!cfg) return cfg.error();
//   aws::Client ssm(*cfg, aws::services::kSSM);
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "aws/credentials.h"
#include "aws/env.h"
#include "core/clock.h"
#include "core/result.h"
#include "xnet/transport.h"

namespace aws {

struct Config {
  std::string region;  // may be empty: calls then fail with ErrNoRegion
  std::shared_ptr<CredentialsProvider> credentials;
  Env env = Env::Process();
  // The process-wide transport (a null transport is looked up per request),
  // with the default client's overall limit.
  xnet::Client http;
  core::Clock* clock = nullptr;  // null: the real clock
};

struct LoadOptions {
  std::optional<Env> env;            // none: the process's
  std::string region;                // empty: from the environment or config file
  std::optional<xnet::Client> http;  // none: xnet::DefaultClient()
  core::Clock* clock = nullptr;
  // Replaces the default chain (tests, fixed keys).
  std::shared_ptr<CredentialsProvider> credentials;
};

// "no AWS region: set AWS_REGION or region in the AWS config file".
const core::Error& ErrNoRegion();

// The region: AWS_REGION, AWS_DEFAULT_REGION, then "region" of the profile in
// the config file; empty when none says. A config file that cannot be read
// or parsed is an error.
core::Result<std::string> ResolveRegion(const Env& env);

// Reads the region and sets up the default credential chain. It makes no
// request: missing credentials show at the first call. Errors: an unreadable
// or malformed config file.
core::Result<Config> LoadDefaultConfig(const LoadOptions& opts = {});

}  // namespace aws
