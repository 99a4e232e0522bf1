// pem.cc: PEM certificates into a store.
#include "xnet/base/pem.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>

#include "core/readfile.h"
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

// One DER element at the front of `in`, taken off it: its tag (low tag
// numbers only), its whole encoding and its content. False on a long-form
// tag, an indefinite length or a length past the end of `in`.
struct DerElement {
  uint8_t tag = 0;
  std::string_view whole;
  std::string_view content;
};

bool takeElement(std::string_view& in, DerElement* el) {
  if (in.size() < 2) return false;
  const auto* p = reinterpret_cast<const uint8_t*>(in.data());
  if ((p[0] & 0x1f) == 0x1f) return false;
  size_t header = 2;
  size_t len = p[1];
  if (len & 0x80) {
    const size_t n = len & 0x7f;
    if (n == 0 || n > 4 || in.size() < 2 + n) return false;
    len = 0;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | p[2 + i];
    header += n;
  }
  if (len > in.size() - header) return false;
  el->tag = p[0];
  el->whole = in.substr(0, header + len);
  el->content = in.substr(header, len);
  in.remove_prefix(header + len);
  return true;
}

constexpr uint8_t kSequence = 0x30;
constexpr uint8_t kInteger = 0x02;
constexpr uint8_t kBitString = 0x03;
constexpr uint8_t kExplicit0 = 0xa0;  // [0] EXPLICIT: the version

BioPtr memBio(std::string_view pem) {
  if (pem.size() > INT_MAX) return nullptr;
  return BioPtr{BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()))};
}

// Only a plain file is read. The paths come from the environment and the
// connection settings: a named pipe there waited for a writer when opened,
// and a device such as /dev/zero was read without end, holding the
// connection (and, for the system roots, every later one) for ever.
core::Result<BioPtr> fileBio(const std::string& path) {
  auto opened = core::OpenPlainFile(path);
  if (!opened) return opened.error();
  const int fd = *opened;
  // Buffered, as the PEM reader takes its input a line at a time.
  FILE* f = ::fdopen(fd, "r");
  if (f == nullptr) {
    int err = errno;
    ::close(fd);
    return core::ErrnoError("open " + path, err);
  }
  BioPtr bio{BIO_new_fp(f, BIO_CLOSE)};
  if (!bio) {
    std::fclose(f);
    ERR_clear_error();
    return core::ErrnoError("open " + path, ENOMEM);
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

// Certificate ::= SEQUENCE { tbsCertificate, signatureAlgorithm,
// signatureValue BIT STRING }; tbsCertificate ::= SEQUENCE { [0] version
// OPTIONAL, serialNumber INTEGER, signature, issuer, validity, subject, ... }
// with signature, issuer, validity and subject SEQUENCEs.
std::optional<std::string_view> CertificateSubject(std::string_view der) {
  DerElement cert, tbs, alg, sig, el;
  std::string_view in = der;
  if (!takeElement(in, &cert) || cert.tag != kSequence) return std::nullopt;
  std::string_view body = cert.content;
  if (!takeElement(body, &tbs) || tbs.tag != kSequence || !takeElement(body, &alg) ||
      alg.tag != kSequence || !takeElement(body, &sig) || sig.tag != kBitString || !body.empty()) {
    return std::nullopt;
  }
  std::string_view fields = tbs.content;
  if (!takeElement(fields, &el)) return std::nullopt;
  if (el.tag == kExplicit0 && !takeElement(fields, &el)) return std::nullopt;
  if (el.tag != kInteger) return std::nullopt;
  for (int i = 0; i < 4; ++i) {  // signature, issuer, validity, subject
    if (!takeElement(fields, &el) || el.tag != kSequence) return std::nullopt;
  }
  return el.whole;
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
