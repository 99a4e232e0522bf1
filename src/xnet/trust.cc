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
#include "xnet/base/pem.h"
#include "xnet/roots.h"

namespace xnet {
namespace {

constexpr const char* kDefaultCertFile = "/etc/ssl/certs/ca-certificates.crt";
constexpr const char* kDefaultCertDir = "/etc/ssl/certs";

int addPEM(X509_STORE* store, std::string_view pem) { return base::AddPEMCertificates(store, pem); }

// An unreadable file in a certificate directory is skipped, as OpenSSL's own
// directory loading does.
int addFile(X509_STORE* store, const std::string& path) {
  auto n = base::AddPEMFile(store, path);
  return n ? *n : 0;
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
      // Read now rather than looked up on demand: a store that handshakes
      // add certificates to while others verify with them is shared mutable
      // state (see xnet/base/pem.h). The directory holds the same roots as
      // the default file, plus any a local administrator linked in.
      rs->count_ += addDir(rs->store_, kDefaultCertDir);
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
