// test_ca.cc: certificate generation with the OpenSSL APIs.
#include "testlib/fakeservice/test_ca.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace testlib::fakeservice {
namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

// The memory BIO owns the buffer that BIO_get_mem_data points at, so the text is copied into a
// string before BIO_free releases it.
std::string pemOf(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

std::string pemOf(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  // With no cipher and no passphrase the key is written unencrypted, so a server can load it
  // without a prompt.
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

// OpenSSL parses `value` in its configuration syntax. The context supplies the subject's key for
// "hash" and the issuer's key id for "keyid", so the certificate's public key must be set before
// this runs. X509_add_ext stores a copy, which is why the extension is freed here either way.
bool addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

Cert newCert(EVP_PKEY* key, const char* cn, long serial) {
  Cert x(X509_new(), X509_free);
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial);
  // Offsets are seconds from now; starting an hour back tolerates a clock that runs slightly
  // behind.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 30L * 24 * 3600);
  X509_set_pubkey(x.get(), key);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  return x;
}

}  // namespace

core::Result<Issued> IssueCert(const std::string& cn, const Issued* issuer, long serial, CertKind kind) {
  PKey key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!key) return core::Error("test CA: key generation failed");
  Cert x = newCert(key.get(), cn.c_str(), serial);
  // Without an issuer the new certificate signs itself, so its own subject becomes its issuer name
  // below.
  X509* signer = issuer != nullptr ? issuer->cert.get() : x.get();
  EVP_PKEY* signer_key = issuer != nullptr ? issuer->key.get() : key.get();
  X509_set_issuer_name(x.get(), X509_get_subject_name(signer));
  auto ca = [&] {
    return addExt(x.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
           addExt(x.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign") &&
           addExt(x.get(), signer, NID_subject_key_identifier, "hash");
  };
  auto leaf = [&](const char* purpose) {
    return addExt(x.get(), signer, NID_basic_constraints, "CA:FALSE") &&
           addExt(x.get(), signer, NID_key_usage, "critical,digitalSignature") &&
           addExt(x.get(), signer, NID_ext_key_usage, purpose);
  };
  bool ok = false;
  if (issuer == nullptr) {
    ok = ca();
  } else {
    switch (kind) {
      case CertKind::kServer:
        ok = leaf("serverAuth") && addExt(x.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
        break;
      case CertKind::kClient:
        ok = leaf("clientAuth");
        break;
      case CertKind::kIntermediate:
        ok = ca();
        break;
    }
    // "always" makes this fail when the issuer has no subject key id, so an issuer must come from
    // the ca() branch, not from a leaf.
    ok = ok && addExt(x.get(), signer, NID_authority_key_identifier, "keyid:always");
  }
  // Signing comes last because the signature covers the names, dates and extensions set above.
  if (!ok || X509_sign(x.get(), signer_key, EVP_sha256()) == 0) {
    return core::Error("test CA: cannot make the certificate " + cn);
  }
  Issued out;
  out.cert_pem = pemOf(x.get());
  out.key_pem = pemOf(key.get());
  out.cert = std::shared_ptr<X509>(x.release(), X509_free);
  out.key = std::shared_ptr<EVP_PKEY>(key.release(), EVP_PKEY_free);
  return out;
}

core::Result<TestCerts> MakeTestCerts() {
  auto ca = IssueCert("fake service test CA", nullptr, 1);
  if (!ca) return ca.error();
  // The CA's private key is dropped on return, so nothing more can be signed under this CA.
  auto srv = IssueCert("localhost", &*ca, 2);
  if (!srv) return srv.error();
  return TestCerts{ca->cert_pem, srv->cert_pem, srv->key_pem};
}

}  // namespace testlib::fakeservice
