// root_store_fuzz.cc: a root store built from arbitrary bytes (a certificate
// file may hold anything): no crash; the block reader with its own parse
// reads exactly the certificates OpenSSL's PEM certificate reader reads; the
// subject the index reads without a parse is the parse's own; the store
// counts at most the certificate blocks of the text; verifying each of them
// looks its issuer up in the index, parsing what was stored, and the store
// never holds more than was counted.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "xnet/base/ossl.h"
#include "xnet/base/pem.h"
#include "xnet/trust.h"

namespace {

std::string derOf(X509* cert) {
  unsigned char* p = nullptr;
  int n = i2d_X509(cert, &p);
  if (n <= 0) abort();
  std::string out(reinterpret_cast<char*>(p), static_cast<size_t>(n));
  OPENSSL_free(p);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  // The reference: OpenSSL's own reader, as the stores read PEM before.
  std::vector<xnet::base::X509Ptr> read;
  {
    xnet::base::BioPtr bio{BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))};
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) read.emplace_back(cert);
    ERR_clear_error();
  }
  size_t i = 0;
  int n = xnet::base::ForEachPEMCertificateBlock(text, [&](std::string_view der) {
    auto cert = xnet::base::ParseCertificate(der);
    if (!cert) return false;
    if (i >= read.size() || derOf(cert.get()) != derOf(read[i].get())) abort();
    ++i;
    if (auto subject = xnet::base::CertificateSubject(der)) {
      unsigned char* p = nullptr;
      int len = i2d_X509_NAME(X509_get_subject_name(cert.get()), &p);
      if (len <= 0) abort();
      bool same = *subject == std::string_view(reinterpret_cast<char*>(p), static_cast<size_t>(len));
      OPENSSL_free(p);
      if (!same) abort();
    }
    return true;
  });
  if (n != static_cast<int>(read.size()) || i != read.size()) abort();
  // A block whose subject reads is indexed even when the rest of it does
  // not parse (it is dropped when asked for), so the store may count more
  // than OpenSSL's reader reads, never more blocks than there are.
  const int blocks = xnet::base::ForEachPEMCertificateBlock(text, [](std::string_view) { return true; });

  auto rs = xnet::RootStore::FromPEM(text);
  if (!rs) {
    if (n != 0) abort();  // a certificate OpenSSL reads is counted
    return 0;
  }
  int count = (*rs)->count();
  if (count <= 0 || count > blocks) abort();
  for (const auto& cert : read) {
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    if (ctx == nullptr) break;
    if (X509_STORE_CTX_init(ctx, (*rs)->store(), cert.get(), nullptr) == 1) {
      (void)X509_verify_cert(ctx);
    }
    X509_STORE_CTX_free(ctx);
  }
  ERR_clear_error();
  if (sk_X509_OBJECT_num(X509_STORE_get0_objects((*rs)->store())) > count) abort();
  return 0;
}
