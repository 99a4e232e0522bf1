// credentials.h: AWS credentials and where they come from: the environment,
// the shared files under ~/.aws, the container credentials endpoint and the
// instance metadata service (IMDSv2), tried in that order.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "aws/env.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/result.h"
#include "xnet/transport.h"

namespace aws {

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;               // empty: long-term keys
  std::optional<core::WallTime> expires;   // none: does not expire
  std::string source;                      // "environment", "shared files", ...
};

// "no AWS credentials found": no source had any. The error's text lists what
// each source said; Is(ErrNoCredentials()) tells it from a source's failure.
const core::Error& ErrNoCredentials();

class CredentialsProvider {
 public:
  virtual ~CredentialsProvider() = default;
  // ErrNotFound (wrapped with why) when the source has none, so a chain goes
  // on; any other error is a real failure of a configured source.
  virtual core::Result<Credentials> Retrieve(const core::Context& ctx) = 0;
  virtual std::string Name() const = 0;
  // A service refused `creds` as expired or unknown: a provider that keeps
  // credentials forgets them, so the next Retrieve asks its sources again.
  virtual void Refused(const Credentials& /*creds*/) {}
};

// AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN.
std::shared_ptr<CredentialsProvider> EnvProvider(Env env);
// The profile (AWS_PROFILE, else "default") of AWS_SHARED_CREDENTIALS_FILE
// (~/.aws/credentials) and, failing that, of AWS_CONFIG_FILE (~/.aws/config).
std::shared_ptr<CredentialsProvider> SharedFilesProvider(Env env);
// AWS_CONTAINER_CREDENTIALS_RELATIVE_URI (below http://169.254.170.2) or
// AWS_CONTAINER_CREDENTIALS_FULL_URI, with AWS_CONTAINER_AUTHORIZATION_TOKEN
// or the token in AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE.
std::shared_ptr<CredentialsProvider> ContainerProvider(Env env, xnet::Client http);
// IMDSv2 at http://169.254.169.254 (AWS_EC2_METADATA_SERVICE_ENDPOINT
// overrides it): a session token, then the role's credentials. Never asked
// when AWS_EC2_METADATA_DISABLED is "true".
std::shared_ptr<CredentialsProvider> ImdsProvider(Env env, xnet::Client http);

// Asks each provider in order and keeps the first credentials found until
// five minutes before they expire, or until a service refuses them.
std::shared_ptr<CredentialsProvider> ChainProvider(
    std::vector<std::shared_ptr<CredentialsProvider>> providers, core::Clock* clock = nullptr);

// The default chain: environment, shared files, container, instance metadata.
std::shared_ptr<CredentialsProvider> DefaultChain(Env env, xnet::Client http,
                                                  core::Clock* clock = nullptr);

// Static credentials (tests, callers that already hold keys).
std::shared_ptr<CredentialsProvider> StaticProvider(Credentials creds);

// The profile name the shared files are read with.
std::string ProfileName(const Env& env);
// The paths of the shared files.
std::string CredentialsFilePath(const Env& env);
std::string ConfigFilePath(const Env& env);

}  // namespace aws
