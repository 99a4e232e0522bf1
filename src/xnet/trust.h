// trust.h: the sets of trusted root certificates a transport verifies servers
// against: the system's (honouring SSL_CERT_FILE and SSL_CERT_DIR) or the
// embedded bundle alone.
#pragma once

#include <memory>
#include <string>

#include "core/result.h"

typedef struct x509_store_st X509_STORE;

namespace xnet {

class RootStore {
 public:
  ~RootStore();
  RootStore(const RootStore&) = delete;
  RootStore& operator=(const RootStore&) = delete;

  // The system's roots, loaded on first use and kept for the process:
  // SSL_CERT_FILE (else /etc/ssl/certs/ca-certificates.crt) and every file of
  // the directories in SSL_CERT_DIR (colon-separated; else every file of
  // /etc/ssl/certs). Everything is read when the store is built, never during
  // a handshake, so concurrent handshakes share it read-only.
  static std::shared_ptr<RootStore> System();

  // The embedded bundle, parsed at most once per process under a mutex. A
  // bundle without a certificate is a build fault: panic "invalid PEM".
  static std::shared_ptr<RootStore> Embedded();

  // Parses PEM certificates (tests; trusting one private CA). An error when
  // the text holds none.
  static core::Result<std::shared_ptr<RootStore>> FromPEM(const std::string& pem);

  X509_STORE* store() const { return store_; }
  // Certificates added from files and texts (a certificate found twice
  // counts once).
  int count() const { return count_; }

 private:
  RootStore();
  X509_STORE* store_;
  int count_ = 0;
};

}  // namespace xnet
