// verifier.cc: role password verifiers as PostgreSQL stores them. Handing the
// server a verifier instead of the password keeps the password out of the
// statement text, and so out of server logs (log_statement = all) and
// pg_stat_statements.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "agents/ri-rizar-oreruru/driver/driver.h"
#include "core/format.h"

namespace agents::ri_rizar_oreruru::driver {
namespace {

std::string base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string hmac256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

}  // namespace

core::Result<std::string> ScramVerifier(std::string_view password, std::string salt, int iterations) {
  if (salt.empty()) {
    salt.resize(16);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), 16) != 1) {
      return core::Error("cannot draw a random salt");
    }
  }
  unsigned char salted[SHA256_DIGEST_LENGTH];
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                        iterations, EVP_sha256(), sizeof salted, salted) != 1) {
    return core::Error("cannot salt the password");
  }
  std::string_view salted_view(reinterpret_cast<char*>(salted), sizeof salted);
  std::string client_key = hmac256(salted_view, "Client Key");
  unsigned char stored[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(client_key.data()), client_key.size(), stored);
  std::string server_key = hmac256(salted_view, "Server Key");
  OPENSSL_cleanse(salted, sizeof salted);
  return core::Sprintf("SCRAM-SHA-256$%d:%s$%s:%s", iterations, base64(salt),
                       base64(std::string_view(reinterpret_cast<char*>(stored), sizeof stored)),
                       base64(server_key));
}

std::string Md5Verifier(std::string_view password, std::string_view user) {
  std::string in(password);
  in += user;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(in.data(), in.size(), md, &len, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "md5";
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 0xF];
  }
  return out;
}

}  // namespace agents::ri_rizar_oreruru::driver
