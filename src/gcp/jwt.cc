// jwt.cc: RS256 assertions with OpenSSL.
#include "gcp/jwt.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

#include "core/format.h"
#include "core/hash.h"
#include "core/json.h"
#include "xnet/base/ossl.h"

namespace gcp {
namespace {

using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, xnet::base::OsslFree<EVP_MD_CTX_free>>;

// Takes the earliest error in this thread's OpenSSL queue as the text and empties the rest, so a
// later failure does not report a leftover from this one.
std::string opensslError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

}  // namespace

// Works on ordinary Base64 output: the bytes FB FF encode as "+/8=" and leave here as "-_8".
std::string Base64Url(std::string_view bytes) {
  std::string s = core::Base64Encode(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return s;
}

core::Result<std::string> SignRS256(std::string_view private_key_pem, std::string_view input) {
  // The key text comes from a file the operator gave us; a BIO over it lets
  // OpenSSL parse both PKCS#8 and PKCS#1 forms without a copy on disk.
  xnet::base::BioPtr bio(BIO_new_mem_buf(private_key_pem.data(), static_cast<int>(private_key_pem.size())));
  if (!bio) return core::Error("private key: " + opensslError());
  xnet::base::EvpPkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) {
    // The message is a fixed text, so the queued parse errors are dropped here; left in place,
    // they would turn up in the next opensslError() on this thread.
    ERR_clear_error();
    return core::Error("private key: not a PEM private key");
  }
  // EVP_DigestSign works with other key types too: an EC key would yield an ECDSA signature under
  // a header that says RS256.
  if (EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA) {
    return core::Error("private key: not an RSA key");
  }
  MdCtxPtr md(EVP_MD_CTX_new());
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSignUpdate(md.get(), input.data(), input.size()) != 1) {
    return core::Error("sign assertion: " + opensslError());
  }
  // The first Final, with no buffer, only asks for the largest signature size. The second writes
  // the signature and sets len to the bytes used, hence the resize after it.
  size_t len = 0;
  if (EVP_DigestSignFinal(md.get(), nullptr, &len) != 1) {
    return core::Error("sign assertion: " + opensslError());
  }
  std::string sig(len, '\0');
  if (EVP_DigestSignFinal(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len) != 1) {
    return core::Error("sign assertion: " + opensslError());
  }
  sig.resize(len);
  return sig;
}

core::Result<std::string> MakeAssertion(const AssertionClaims& c, std::string_view private_key_pem) {
  core::OrderedJson header = {{"alg", "RS256"}, {"typ", "JWT"}};
  if (!c.key_id.empty()) header["kid"] = c.key_id;
  // JWT times are whole seconds since 1970: issued at 1700000000, the assertion expires at
  // 1700003600.
  int64_t iat = std::chrono::duration_cast<std::chrono::seconds>(c.issued_at.time_since_epoch()).count();
  core::OrderedJson claims = {{"iss", c.issuer},
                              {"scope", c.scope},
                              {"aud", c.audience},
                              {"exp", iat + kAssertionLifetime.count()},
                              {"iat", iat}};
  // The signature covers this exact text, so the same string is returned in front of it rather
  // than built again.
  std::string input = Base64Url(core::DumpJson(header)) + "." + Base64Url(core::DumpJson(claims));
  auto sig = SignRS256(private_key_pem, input);
  if (!sig) return sig.error();
  return input + "." + Base64Url(*sig);
}

}  // namespace gcp
