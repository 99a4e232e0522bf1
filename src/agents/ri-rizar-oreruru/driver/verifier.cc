// verifier.cc: role password verifiers as PostgreSQL stores them. Handing the
// server a verifier instead of the password keeps the password out of the
// statement text, and so out of server logs (log_statement = all) and
// pg_stat_statements.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <span>

#include "agents/ri-rizar-oreruru/driver/driver.h"
#include "core/format.h"
#include "core/hash.h"

namespace agents::ri_rizar_oreruru::driver {
namespace {

std::string_view bytesOf(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace

core::Result<std::string> ScramVerifier(std::string_view password, std::string salt, int iterations) {
  if (salt.empty()) {
    salt.resize(16);
    if (!core::RandomBytes(std::span(reinterpret_cast<uint8_t*>(salt.data()), salt.size()))) {
      return core::Error("cannot draw a random salt");
    }
  }
  unsigned char salted[32];
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                        iterations, EVP_sha256(), sizeof salted, salted) != 1) {
    return core::Error("cannot salt the password");
  }
  std::string_view salted_view(reinterpret_cast<char*>(salted), sizeof salted);
  core::Sha256Digest client_key = core::HmacSha256(salted_view, "Client Key");
  core::Sha256Digest stored = core::Sha256(bytesOf(client_key));
  core::Sha256Digest server_key = core::HmacSha256(salted_view, "Server Key");
  OPENSSL_cleanse(salted, sizeof salted);
  return core::Sprintf("SCRAM-SHA-256$%d:%s$%s:%s", iterations, core::Base64Encode(salt),
                       core::Base64Encode(bytesOf(stored)), core::Base64Encode(bytesOf(server_key)));
}

std::string Md5Verifier(std::string_view password, std::string_view user) {
  std::string in(password);
  in += user;
  return "md5" + core::HexEncode(core::Md5(in));
}

}  // namespace agents::ri_rizar_oreruru::driver
