// trust.h: the sets of trusted root certificates a transport verifies servers
// against: the system's (honouring SSL_CERT_FILE and SSL_CERT_DIR) or the
// embedded bundle alone.
//
// A store reads its sources once, when it is built, but keeps each distinct
// certificate only as its DER bytes, indexed by subject name. A verification
// that asks for an issuer's name parses the certificates of that name then
// and adds them to the OpenSSL store, once: a process that talks to one or
// two services holds one or two parsed roots instead of every root of the
// system.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

typedef struct x509_store_st X509_STORE;

namespace xnet {

class RootIndex;

class RootStore {
 public:
  ~RootStore();
  RootStore(const RootStore&) = delete;
  RootStore& operator=(const RootStore&) = delete;

  // The system's roots, loaded on first use and kept for the process:
  // SSL_CERT_FILE (else /etc/ssl/certs/ca-certificates.crt) and every file of
  // the directories in SSL_CERT_DIR (colon-separated; else every file of
  // /etc/ssl/certs). Every file is read when the store is built, never during
  // a handshake; handshakes only parse what was read, and are safe to run
  // concurrently on one store. A store built while the host was short of
  // descriptors or memory (see Short) is built again on the next use (logged
  // once); a caller keeps the store it got for as long as it uses it.
  static std::shared_ptr<RootStore> System();

  // The same from the given sources: a certificate file (may be missing) and
  // a colon-separated list of directories, every file of which is read
  // (unreadable and non-PEM files hold no certificate). System() is this with
  // the environment's sources.
  static std::shared_ptr<RootStore> FromLocations(const std::string& file,
                                                  const std::string& dirs);

  // The embedded bundle, parsed at most once per process under a mutex. A
  // bundle without a certificate is a build fault: panic "invalid PEM".
  static std::shared_ptr<RootStore> Embedded();

  // Parses PEM certificates (tests; trusting one private CA). An error when
  // the text holds none.
  static core::Result<std::shared_ptr<RootStore>> FromPEM(const std::string& pem);

  // The OpenSSL store to verify with. It starts empty and gains the roots
  // that verifications ask for (see trust.cc); it owns the index they come
  // from, so a TLS context holding it may outlive this object.
  X509_STORE* store() const { return store_; }
  // Certificates read from files and texts (a certificate found twice
  // counts once), parsed yet or not.
  int count() const { return count_; }
  // Some source could not be opened for want of descriptors or memory (its
  // roots are missing, for now only).
  bool Short() const { return short_; }

 private:
  RootStore();
  bool take(std::string_view der);
  void addPEM(std::string_view pem);
  // The files one build has read (trust.cc).
  struct FilesRead;
  void addFile(const std::string& path, FilesRead* read);
  void addDir(const std::string& dir, FilesRead* read);

  X509_STORE* store_;
  RootIndex* index_;  // owned by store_
  int count_ = 0;
  bool short_ = false;
};

}  // namespace xnet
