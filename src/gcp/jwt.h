// jwt.h: the signed assertion a service account trades for an access token:
// a JSON Web Token signed with RS256 (RSA PKCS#1 v1.5 over SHA-256).
#pragma once

#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/result.h"

namespace gcp {

// Base64 with the URL alphabet and no padding.
std::string Base64Url(std::string_view bytes);

// The RS256 signature of `input` with the PEM private key (PKCS#8 "PRIVATE
// KEY" or PKCS#1 "RSA PRIVATE KEY"); a key that is not RSA is refused.
core::Result<std::string> SignRS256(std::string_view private_key_pem, std::string_view input);

struct AssertionClaims {
  std::string issuer;    // the service account's e-mail
  std::string scope;     // blank-separated scopes
  std::string audience;  // the token endpoint
  std::string key_id;    // "kid" of the header; may be empty
  core::WallTime issued_at;
};

// Lifetime of an assertion: the token endpoint refuses longer ones.
inline constexpr std::chrono::seconds kAssertionLifetime{3600};
// How far before the local clock's now an assertion is dated. The token
// endpoint refuses one issued after its own clock's now, so a host clock a
// few seconds ahead of it (clocks drift on a machine that runs for weeks)
// would be refused every token. Ten seconds covers the drift of a clock kept
// by a time service and still leaves the assertion's hour well inside the
// endpoint's limit.
inline constexpr std::chrono::seconds kAssertionBackdate{10};

// header.claims.signature, each part Base64Url.
core::Result<std::string> MakeAssertion(const AssertionClaims& c, std::string_view private_key_pem);

}  // namespace gcp
