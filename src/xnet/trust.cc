// trust.cc: loading root certificates into shared OpenSSL stores.
#include "xnet/trust.h"

#include <dirent.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>
#include <mutex>
#include <string_view>

#include "core/panic.h"
#include "xnet/roots.h"

namespace xnet {
namespace {

constexpr const char* kDefaultCertFile = "/etc/ssl/certs/ca-certificates.crt";
constexpr const char* kDefaultCertDir = "/etc/ssl/certs";

// Adds every certificate of a PEM text; returns how many.
int addPEM(X509_STORE* store, std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return 0;
  int n = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    // A certificate already present (the same root in two files) is no fault.
    if (X509_STORE_add_cert(store, cert) == 1) ++n;
    X509_free(cert);
  }
  ERR_clear_error();
  BIO_free(bio);
  return n;
}

int addFile(X509_STORE* store, const std::string& path) {
  BIO* bio = BIO_new_file(path.c_str(), "r");
  if (bio == nullptr) {
    ERR_clear_error();
    return 0;
  }
  int n = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++n;
    X509_free(cert);
  }
  ERR_clear_error();
  BIO_free(bio);
  return n;
}

int addDir(X509_STORE* store, const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return 0;
  int n = 0;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    n += addFile(store, dir + "/" + name);
  }
  closedir(d);
  return n;
}

}  // namespace

RootStore::RootStore() : store_(X509_STORE_new()) {}
RootStore::~RootStore() { X509_STORE_free(store_); }

std::shared_ptr<RootStore> RootStore::System() {
  static std::shared_ptr<RootStore> system = [] {
    std::shared_ptr<RootStore> rs(new RootStore());
    const char* file = std::getenv("SSL_CERT_FILE");
    rs->count_ += addFile(rs->store_, file != nullptr && *file ? file : kDefaultCertFile);
    const char* dirs = std::getenv("SSL_CERT_DIR");
    if (dirs != nullptr && *dirs) {
      std::string_view list = dirs;
      while (!list.empty()) {
        size_t colon = list.find(':');
        std::string dir(list.substr(0, colon));
        if (!dir.empty()) rs->count_ += addDir(rs->store_, dir);
        if (colon == std::string_view::npos) break;
        list.remove_prefix(colon + 1);
      }
    } else {
      X509_STORE_load_path(rs->store_, kDefaultCertDir);
      ERR_clear_error();
    }
    return rs;
  }();
  return system;
}

std::shared_ptr<RootStore> RootStore::Embedded() {
  static std::mutex mu;
  static bool done = false;
  static std::shared_ptr<RootStore> pool;
  std::lock_guard lk(mu);
  if (!done) {
    std::shared_ptr<RootStore> rs(new RootStore());
    rs->count_ = addPEM(rs->store_, EmbeddedRootsPEM());
    if (rs->count_ == 0) core::Panic("invalid PEM");
    pool = std::move(rs);
    done = true;
  }
  return pool;
}

core::Result<std::shared_ptr<RootStore>> RootStore::FromPEM(const std::string& pem) {
  std::shared_ptr<RootStore> rs(new RootStore());
  rs->count_ = addPEM(rs->store_, pem);
  if (rs->count_ == 0) return core::Error("no certificate in PEM text");
  return rs;
}

}  // namespace xnet
