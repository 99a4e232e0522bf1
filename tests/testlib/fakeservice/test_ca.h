// test_ca.h: throwaway certificate authorities and server certificates for
// 127.0.0.1 and localhost, made in memory for loopback test servers and for
// tests of certificate verification.
#pragma once

#include <memory>
#include <string>

#include "core/result.h"

typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;

namespace testlib::fakeservice {

struct TestCerts {
  std::string ca_pem;      // the CA certificate
  std::string cert_pem;    // the server certificate, signed by the CA
  std::string key_pem;     // the server's private key
};

// P-256 keys, valid from an hour ago for 30 days.
core::Result<TestCerts> MakeTestCerts();

// One P-256 key and its certificate.
struct Issued {
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<X509> cert;
  std::string cert_pem;
  std::string key_pem;
};

// What an issued certificate is for.
enum class CertKind {
  kServer,        // a server's, for localhost and 127.0.0.1
  kClient,        // a client's (TLS client authentication)
  kIntermediate,  // a CA's below the issuer, for signing certificates
};

// A CA certificate named `cn` when `issuer` is null (self-signed, CA:TRUE,
// for signing certificates, with a subject key id), else a certificate of
// `kind` named `cn` signed by the issuer (its authority key id names the
// issuer's key, so CAs that share a name are told apart by key, as a renewed
// root's are). Valid from an hour ago for 30 days.
core::Result<Issued> IssueCert(const std::string& cn, const Issued* issuer, long serial,
                               CertKind kind = CertKind::kServer);

}  // namespace testlib::fakeservice
