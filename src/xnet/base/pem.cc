// pem.cc: PEM certificates into a store.
#include "xnet/base/pem.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <climits>

#include "xnet/base/ossl.h"

namespace xnet::base {
namespace {

int addAll(X509_STORE* store, BIO* bio) {
  int n = 0;
  while (X509Ptr cert{PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)}) {
    // A certificate computes its extension caches (key ids, purposes) on
    // first use, and OpenSSL 3.0 writes them without holding its lock: two
    // handshakes verifying against the same shared root race there. Filling
    // the caches now, before the store is shared, leaves nothing to write.
    X509_check_purpose(cert.get(), -1, 0);
    if (X509_STORE_add_cert(store, cert.get()) == 1) ++n;
  }
  // The loop ends on the "no start line" error at the end of the text, and
  // adding a duplicate leaves one too: neither may leak into a later
  // operation's error queue.
  ERR_clear_error();
  return n;
}

}  // namespace

int AddPEMCertificates(X509_STORE* store, std::string_view pem) {
  if (pem.size() > INT_MAX) return 0;
  BioPtr bio{BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()))};
  if (!bio) return 0;
  return addAll(store, bio.get());
}

core::Result<int> AddPEMFile(X509_STORE* store, const std::string& path) {
  errno = 0;
  BioPtr bio{BIO_new_file(path.c_str(), "r")};
  if (!bio) {
    int err = errno == 0 ? ENOENT : errno;
    ERR_clear_error();
    return core::ErrnoError("open " + path, err);
  }
  return addAll(store, bio.get());
}

}  // namespace xnet::base
