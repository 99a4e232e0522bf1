// credentials.h: OAuth 2.0 access tokens for Google APIs and where they come
// from: a service-account key file (an RS256 assertion traded at its
// token_uri), a user credentials file (its refresh token traded), or the
// metadata server; and the default-credentials search over those three.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/result.h"
#include "gcp/settings.h"
#include "xnet/transport.h"

namespace gcp {

// The one scope the agent needs: it only reads monitoring data.
inline constexpr std::string_view kMonitoringReadScope =
    "https://www.googleapis.com/auth/monitoring.read";
// A cached token is renewed this long before it expires, so a call never
// goes out with one that lapses on the way.
inline constexpr std::chrono::seconds kTokenRenewBefore{60};
// How long the default-credentials search waits for the metadata server.
inline constexpr std::chrono::seconds kMetadataProbeTimeout{3};
// Credentials files and token answers are small; a larger one is refused.
inline constexpr size_t kMaxCredentialsFile = 1u << 20;

struct Token {
  std::string access_token;
  std::string token_type = "Bearer";
  std::optional<core::WallTime> expiry;  // none: does not expire
};

class TokenSource {
 public:
  virtual ~TokenSource() = default;
  virtual core::Result<Token> GetToken(const core::Context& ctx) = 0;
  // The API refused `token` as unauthenticated: a source that keeps tokens
  // forgets it, so the next GetToken asks for a new one.
  virtual void Refused(const Token& /*token*/) {}
};

struct Credentials {
  std::shared_ptr<TokenSource> tokens;  // caching: one token serves many calls
  std::string project_id;               // empty when the source names none
  std::string source;                   // "service account file", ...
};

struct ClientOptions {
  Settings settings;
  // Calls to token endpoints and the metadata server.
  xnet::Client http;
  core::Clock* clock = nullptr;  // null: the real clock
};

// "could not find default credentials": no source had any; the error's text
// says what each source said.
const core::Error& ErrNoCredentials();

// A "service_account" or "authorized_user" JSON credentials file's content.
core::Result<Credentials> CredentialsFromJSON(std::string_view json, const ClientOptions& opts);
core::Result<Credentials> CredentialsFromFile(const std::string& path, const ClientOptions& opts);

// GOOGLE_APPLICATION_CREDENTIALS, then the well-known file, then the metadata
// server (unless skipped). A file that is there but unusable is an error of
// its own: the search does not go on past a broken configuration.
core::Result<Credentials> FindDefaultCredentials(const core::Context& ctx, const ClientOptions& opts);

// Reuses the source's token until kTokenRenewBefore its expiry, or until it
// is refused.
std::shared_ptr<TokenSource> CachedTokenSource(std::shared_ptr<TokenSource> src, core::Clock* clock);

// The metadata server's default service-account token and the project id.
std::shared_ptr<TokenSource> MetadataTokenSource(const ClientOptions& opts);
core::Result<std::string> MetadataProjectId(const core::Context& ctx, const ClientOptions& opts);

}  // namespace gcp
