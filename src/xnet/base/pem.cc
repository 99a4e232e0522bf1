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

// PEM_read_bio_X509 is these two steps: the next block named as a
// certificate (PEM_bytes_read_bio, which skips other blocks and text), then
// its bytes parsed. Here the caller parses.
int forEachBlock(BIO* bio, const std::function<bool(std::string_view)>& each) {
  int n = 0;
  for (;;) {
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_bytes_read_bio(&data, &len, nullptr, PEM_STRING_X509, bio, nullptr, nullptr) != 1) break;
    bool ok = each(std::string_view(reinterpret_cast<const char*>(data), static_cast<size_t>(len)));
    OPENSSL_free(data);
    if (!ok) break;
    ++n;
  }
  // The loop ends on the "no start line" error at the end of the text, and
  // adding a duplicate leaves one too: neither may leak into a later
  // operation's error queue.
  ERR_clear_error();
  return n;
}

int addAll(X509_STORE* store, BIO* bio) {
  int n = 0;
  forEachBlock(bio, [&](std::string_view der) {
    X509Ptr cert = ParseCertificate(der);
    if (!cert) return false;
    PrepareForSharing(cert.get());
    if (X509_STORE_add_cert(store, cert.get()) == 1) ++n;
    return true;
  });
  return n;
}

BioPtr memBio(std::string_view pem) {
  if (pem.size() > INT_MAX) return nullptr;
  return BioPtr{BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()))};
}

core::Result<BioPtr> fileBio(const std::string& path) {
  errno = 0;
  BioPtr bio{BIO_new_file(path.c_str(), "r")};
  if (!bio) {
    int err = errno == 0 ? ENOENT : errno;
    ERR_clear_error();
    return core::ErrnoError("open " + path, err);
  }
  return bio;
}

}  // namespace

void PrepareForSharing(X509* cert) {
  // A certificate computes its extension caches (key ids, purposes) on
  // first use, and OpenSSL 3.0 writes them without holding its lock: two
  // handshakes verifying against the same shared root race there. Filling
  // the caches now, before the store is shared, leaves nothing to write.
  X509_check_purpose(cert, -1, 0);
}

X509Ptr ParseCertificate(std::string_view der) {
  if (der.size() > LONG_MAX) return nullptr;
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // Only this parse's own errors are taken back: it may run inside a
  // handshake, whose error queue is not ours.
  ERR_set_mark();
  X509Ptr cert{d2i_X509(nullptr, &p, static_cast<long>(der.size()))};
  ERR_pop_to_mark();
  return cert;
}

int ForEachPEMCertificateBlock(std::string_view pem,
                               const std::function<bool(std::string_view der)>& each) {
  BioPtr bio = memBio(pem);
  if (!bio) return 0;
  return forEachBlock(bio.get(), each);
}

core::Result<int> ForEachPEMFileCertificateBlock(
    const std::string& path, const std::function<bool(std::string_view der)>& each) {
  auto bio = fileBio(path);
  if (!bio) return bio.error();
  return forEachBlock(bio->get(), each);
}

int AddPEMCertificates(X509_STORE* store, std::string_view pem) {
  BioPtr bio = memBio(pem);
  if (!bio) return 0;
  return addAll(store, bio.get());
}

core::Result<int> AddPEMFile(X509_STORE* store, const std::string& path) {
  auto bio = fileBio(path);
  if (!bio) return bio.error();
  return addAll(store, bio->get());
}

}  // namespace xnet::base
