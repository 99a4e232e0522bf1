// trust_test.cc: root stores that index their certificates and parse them
// when a verification asks: the same trust and the same errors as a store
// that parsed everything up front, with only the needed roots parsed.
#include "xnet/trust.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "testlib/fakeservice/test_ca.h"
#include "testlib/fdlimit/no_spare_descriptors.h"
#include "testlib/fifo/fifo_feeder.h"
#include "core/readfile.h"
#include "xnet/base/ossl.h"
#include "xnet/base/pem.h"
#include "xnet/roots.h"

namespace xnet {
namespace {

using testlib::fakeservice::Issued;

// A CA (issuer null) or a server certificate for localhost signed by it.
Issued issue(const std::string& cn, const Issued* issuer, long serial) {
  auto r = testlib::fakeservice::IssueCert(cn, issuer, serial);
  if (!r) ADD_FAILURE() << r.error().text();
  return r ? *r : Issued{};
}

// The roots of these tests: two unrelated ones, and twins (one name, two
// keys) as a renewed root gives. Made once: key generation is the slow part.
struct Roots {
  Issued a = issue("r2 root A", nullptr, 1);
  Issued b = issue("r2 root B", nullptr, 2);
  Issued twin1 = issue("r2 twin root", nullptr, 3);
  Issued twin2 = issue("r2 twin root", nullptr, 4);
  Issued stranger = issue("r2 stranger root", nullptr, 5);  // in no source
  Issued leaf_a = issue("localhost", &a, 10);
  Issued leaf_twin2 = issue("localhost", &twin2, 11);
  Issued leaf_stranger = issue("localhost", &stranger, 12);
};

const Roots& roots() {
  static const Roots* r = new Roots();
  return *r;
}

int objectCount(X509_STORE* store) { return sk_X509_OBJECT_num(X509_STORE_get0_objects(store)); }

// X509_verify_cert's result code against a store (X509_V_OK when trusted).
int verify(X509_STORE* store, X509* leaf) {
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf, nullptr);
  X509_verify_cert(ctx);
  int err = X509_STORE_CTX_get_error(ctx);
  X509_STORE_CTX_free(ctx);
  ERR_clear_error();
  return err;
}

// A store parsed up front from the same text: the behaviour to keep.
int verifyEager(const std::string& pem, X509* leaf) {
  base::X509StorePtr store{X509_STORE_new()};
  base::AddPEMCertificates(store.get(), pem);
  return verify(store.get(), leaf);
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/xnet-trust-XXXXXX";
    path_ = mkdtemp(tmpl) != nullptr ? tmpl : "";
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  std::string Write(const std::string& name, const std::string& body) const {
    std::string p = path_ + "/" + name;
    std::ofstream(p, std::ios::binary) << body;
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A certificate's DER bytes and their PEM form.
std::string derOf(X509* cert) {
  unsigned char* der = nullptr;
  int len = i2d_X509(cert, &der);
  std::string out(reinterpret_cast<const char*>(der), len > 0 ? static_cast<size_t>(len) : 0);
  OPENSSL_free(der);
  return out;
}

std::string pemOf(std::string_view der) {
  base::BioPtr bio{BIO_new(BIO_s_mem())};
  PEM_write_bio(bio.get(), "CERTIFICATE", "", reinterpret_cast<const unsigned char*>(der.data()),
                static_cast<long>(der.size()));
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

std::string nameDer(const X509_NAME* name) {
  unsigned char* der = nullptr;
  int len = i2d_X509_NAME(name, &der);
  std::string out(reinterpret_cast<const char*>(der), len > 0 ? static_cast<size_t>(len) : 0);
  OPENSSL_free(der);
  return out;
}

// Offset of the certificate's notBefore time (its tag byte) in its bytes.
size_t notBeforeOffset(X509* cert, const std::string& der) {
  unsigned char* t = nullptr;
  int len = i2d_ASN1_TIME(X509_get0_notBefore(cert), &t);
  std::string time(reinterpret_cast<const char*>(t), len > 0 ? static_cast<size_t>(len) : 0);
  OPENSSL_free(t);
  return der.find(time);
}

// A root was looked up in an index that nothing filled, or parsed from one
// source only: a chain must verify against a root that is read from a
// directory or a file and parsed only when verification asks for it; the
// store then holds that root alone.
TEST(RootStoreTest, RootFoundOnDemandFromFileOrDirectory) {
  const Roots& r = roots();
  for (bool from_dir : {true, false}) {
    SCOPED_TRACE(from_dir ? "directory" : "file");
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    std::string bundle = dir.Write("bundle.crt", r.b.cert_pem + r.a.cert_pem + r.twin1.cert_pem);
    if (from_dir) {
      // The same root under two names, as the .pem file and its hash link.
      dir.Write("a.pem", r.a.cert_pem);
      dir.Write("0a1b2c3d.0", r.a.cert_pem);
      dir.Write("b.pem", r.b.cert_pem);
    }
    auto rs = from_dir ? RootStore::FromLocations(dir.path() + "/missing.crt", dir.path())
                       : RootStore::FromLocations(bundle, "");
    EXPECT_EQ(rs->count(), 3) << "a root found twice counts once";
    EXPECT_EQ(objectCount(rs->store()), 0) << "nothing parsed before a verification";
    EXPECT_EQ(verify(rs->store(), r.leaf_a.cert.get()), X509_V_OK);
    EXPECT_EQ(objectCount(rs->store()), 1) << "only the needed root parsed";
    EXPECT_EQ(rs->count(), 3);
    // Again, now from the store's own cache.
    EXPECT_EQ(verify(rs->store(), r.leaf_a.cert.get()), X509_V_OK);
    EXPECT_EQ(objectCount(rs->store()), 1);
  }
}

// Twins share a subject: the lookup must add every root of the name, or the
// verifier meets only the first, whose key is wrong, and fails.
TEST(RootStoreTest, TwinRootsWithOneNameVerifyWhicheverComesFirst) {
  const Roots& r = roots();
  for (const std::string& pem : {r.twin1.cert_pem + r.twin2.cert_pem, r.twin2.cert_pem + r.twin1.cert_pem}) {
    auto rs = RootStore::FromPEM(r.a.cert_pem + pem);
    ASSERT_TRUE(rs) << rs.error().text();
    EXPECT_EQ((*rs)->count(), 3);
    EXPECT_EQ(verify((*rs)->store(), r.leaf_twin2.cert.get()), X509_V_OK);
    EXPECT_EQ(objectCount((*rs)->store()), 2) << "both twins, not root A";
  }
}

// Each case's result agrees with a store parsed up front from the same
// certificates: the on-demand store trusts neither more nor less, and fails
// with the same verification error.
TEST(RootStoreTest, ResultsAgreeWithAStoreParsedUpFront) {
  const Roots& r = roots();
  const struct {
    const char* name;
    std::string pem;
    X509* leaf;
    int want;
  } cases[] = {
      {"issuer present", r.a.cert_pem + r.b.cert_pem, r.leaf_a.cert.get(), X509_V_OK},
      {"issuer in no source", r.a.cert_pem + r.twin1.cert_pem, r.leaf_stranger.cert.get(),
       X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
      {"only the wrong twin", r.a.cert_pem + r.twin1.cert_pem, r.leaf_twin2.cert.get(),
       X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
      {"the root itself", r.b.cert_pem, r.b.cert.get(), X509_V_OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rs = RootStore::FromPEM(c.pem);
    ASSERT_TRUE(rs) << rs.error().text();
    EXPECT_EQ(verify((*rs)->store(), c.leaf), c.want)
        << X509_verify_cert_error_string(verify((*rs)->store(), c.leaf));
    EXPECT_EQ(verifyEager(c.pem, c.leaf), c.want);
  }
}

// Links are followed: a root linked in from elsewhere is read, and a file
// linked under a second name (as the system's hash links are) is read once
// and still counts each root once.
TEST(RootStoreTest, LinkedFilesAreReadAndCountedOnce) {
  const Roots& r = roots();
  TempDir dir, elsewhere;
  ASSERT_FALSE(dir.path().empty());
  ASSERT_FALSE(elsewhere.path().empty());
  std::string a = dir.Write("a.pem", r.a.cert_pem + r.twin1.cert_pem);
  ASSERT_EQ(symlink(a.c_str(), (dir.path() + "/0a1b2c3d.0").c_str()), 0);
  std::string b = elsewhere.Write("b.pem", r.b.cert_pem);
  ASSERT_EQ(symlink(b.c_str(), (dir.path() + "/b.pem").c_str()), 0);
  auto rs = RootStore::FromLocations(a, dir.path());
  EXPECT_EQ(rs->count(), 3);
  EXPECT_EQ(verify(rs->store(), r.leaf_a.cert.get()), X509_V_OK);
  EXPECT_EQ(verify(rs->store(), r.b.cert.get()), X509_V_OK);
}

// A store's sources may hold anything: a file that is not PEM, a block whose
// body is not a certificate, a directory. Each holds no root and the rest
// still loads, as before.
TEST(RootStoreTest, CorruptFilesInADirectoryAreSkipped) {
  const Roots& r = roots();
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  dir.Write("a.pem", r.a.cert_pem);
  dir.Write("binary.der", std::string("\x30\x82\x01\x00\xff\x00garbage", 12));
  dir.Write("bad.pem", "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n");
  // A body line cut out: the base64 still decodes, the certificate's
  // declared length no longer holds.
  std::string corrupt = r.b.cert_pem;
  size_t line = corrupt.find('\n', corrupt.size() / 2) + 1;
  corrupt.erase(line, corrupt.find('\n', line) + 1 - line);
  dir.Write("corrupt.pem", corrupt);
  dir.Write("empty.pem", "");
  std::filesystem::create_directory(dir.path() + "/sub");
  auto rs = RootStore::FromLocations("", dir.path());
  EXPECT_EQ(rs->count(), 1);
  EXPECT_EQ(verify(rs->store(), r.leaf_a.cert.get()), X509_V_OK);
  EXPECT_EQ(ERR_peek_error(), 0UL) << "no parse error left behind";

  EXPECT_FALSE(RootStore::FromPEM(corrupt)) << "no certificate in the text";
  EXPECT_FALSE(RootStore::FromPEM("no PEM here"));
}

// Only plain files are read for roots: a named pipe as SSL_CERT_FILE or in
// SSL_CERT_DIR held the first connection, and every later one behind the
// store's lock, for ever. Here each pipe has a writer with a root, so that a
// reader that takes it counts the root instead of hanging the test.
TEST(RootStoreTest, PipesAreNotReadForRoots) {
  const Roots& r = roots();
  TempDir dir, other;
  ASSERT_FALSE(dir.path().empty());
  ASSERT_FALSE(other.path().empty());
  dir.Write("a.pem", r.a.cert_pem);
  testlib::FifoFeeder in_dir(dir.path() + "/b.pem", r.b.cert_pem);
  testlib::FifoFeeder as_file(other.path() + "/bundle.crt", r.twin1.cert_pem);
  ASSERT_TRUE(in_dir.made());
  ASSERT_TRUE(as_file.made());
  auto rs = RootStore::FromLocations(as_file.path(), dir.path());
  EXPECT_EQ(rs->count(), 1);
  EXPECT_EQ(verify(rs->store(), r.leaf_a.cert.get()), X509_V_OK);

  base::X509StorePtr store{X509_STORE_new()};
  for (const std::string& path : {as_file.path(), dir.path()}) {
    auto got = base::AddPEMFile(store.get(), path);
    ASSERT_FALSE(got.ok()) << path;
    EXPECT_TRUE(got.error().Is(core::ErrNotPlainFile())) << got.error().text();
  }
}

// The walk finds the very bytes a parse reads as the subject, in every
// certificate of the system's bundle and in the test roots, with or without
// bytes after the certificate.
TEST(CertificateSubjectTest, FindsTheSubjectAParseFinds) {
  const Roots& r = roots();
  std::vector<std::string> ders;
  for (const Issued* c : {&r.a, &r.twin1, &r.leaf_a}) ders.push_back(derOf(c->cert.get()));
  if (access("/etc/ssl/certs/ca-certificates.crt", R_OK) == 0) {
    (void)base::ForEachPEMFileCertificateBlock("/etc/ssl/certs/ca-certificates.crt",
                                               [&](std::string_view der) {
                                                 ders.emplace_back(der);
                                                 return true;
                                               });
  }
  ASSERT_GE(ders.size(), 3u);
  for (const std::string& der : ders) {
    base::X509Ptr cert = base::ParseCertificate(der);
    ASSERT_TRUE(cert);
    const std::string want = nameDer(X509_get_subject_name(cert.get()));
    for (const std::string& bytes : {der, der + std::string("\x05\x00trailing", 10)}) {
      auto subject = base::CertificateSubject(bytes);
      ASSERT_TRUE(subject);
      EXPECT_EQ(*subject, want);
    }
  }
}

// Structures that are not a certificate's in strict DER give no subject
// (the store then parses them whole, which refuses or takes them).
TEST(CertificateSubjectTest, RefusesWhatIsNotACertificatesStructure) {
  const std::string der = derOf(roots().a.cert.get());
  ASSERT_EQ(static_cast<uint8_t>(der[1]), 0x82) << "a two-byte length";
  const size_t body = 4;
  std::string indefinite = "\x30\x80" + der.substr(body) + std::string(2, '\0');
  std::string not_sequence = der;
  not_sequence[0] = 0x31;
  std::string long_tag = der;
  long_tag[0] = 0x3f;
  std::string extra_element = der;
  extra_element[3] = static_cast<char>(static_cast<uint8_t>(der[3]) + 2);
  extra_element.insert(der.size(), "\x05\x00", 2);
  std::string five_length_bytes = "\x30\x85\x00\x00" + der.substr(2);
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"one byte", "\x30"},
      {"cut short", der.substr(0, der.size() - 1)},
      {"indefinite length", indefinite},
      {"not a SEQUENCE", not_sequence},
      {"long-form tag", long_tag},
      {"an element after the signature", extra_element},
      {"a length of five bytes", five_length_bytes},
      {"the TBS alone", der.substr(body, der.size() - body)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(base::CertificateSubject(c.bytes));
  }
}

// Only the subject of a root is read when it is indexed: one whose
// structure reads but whose body does not parse (a validity that is no
// time) is indexed, never served, and the roots after it in the same file
// still load. A root the walk does not take (an indefinite outer length,
// which the parse accepts) is indexed through a whole parse.
TEST(RootStoreTest, RootsTheWalkCannotJudgeAreParsedWhenIndexedOrAsked) {
  const Roots& r = roots();
  std::string bad_body = derOf(r.a.cert.get());
  size_t at = notBeforeOffset(r.a.cert.get(), bad_body);
  ASSERT_NE(at, std::string::npos);
  bad_body[at] = 0x04;
  ASSERT_FALSE(base::ParseCertificate(bad_body));
  ASSERT_TRUE(base::CertificateSubject(bad_body));

  auto rs = RootStore::FromPEM(pemOf(bad_body) + r.b.cert_pem);
  ASSERT_TRUE(rs) << rs.error().text();
  EXPECT_EQ((*rs)->count(), 2);
  EXPECT_EQ(verify((*rs)->store(), r.leaf_a.cert.get()), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
  EXPECT_EQ(verify((*rs)->store(), r.b.cert.get()), X509_V_OK);
  EXPECT_EQ(ERR_peek_error(), 0UL) << "no parse error left behind";

  const std::string der = derOf(r.a.cert.get());
  std::string indefinite = "\x30\x80" + der.substr(4) + std::string(2, '\0');
  ASSERT_FALSE(base::CertificateSubject(indefinite));
  if (!base::ParseCertificate(indefinite)) GTEST_SKIP() << "this OpenSSL refuses indefinite lengths";
  rs = RootStore::FromPEM(pemOf(indefinite));
  ASSERT_TRUE(rs) << rs.error().text();
  EXPECT_EQ((*rs)->count(), 1);
  EXPECT_EQ(verify((*rs)->store(), r.leaf_a.cert.get()), X509_V_OK);
}

// The system's sources, read the new way, hold as many distinct roots as an
// OpenSSL store that parses them all (it keeps one of each).
TEST(RootStoreTest, CountAgreesWithTheSystemSourcesParsedUpFront) {
  const char* file = "/etc/ssl/certs/ca-certificates.crt";
  const char* dir = "/etc/ssl/certs";
  if (access(file, R_OK) != 0) GTEST_SKIP() << "no system bundle";
  auto rs = RootStore::FromLocations(file, dir);
  base::X509StorePtr eager{X509_STORE_new()};
  (void)base::AddPEMFile(eager.get(), file);
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    (void)base::AddPEMFile(eager.get(), e.path().string());
  }
  EXPECT_GT(rs->count(), 0);
  EXPECT_EQ(rs->count(), objectCount(eager.get()));
  EXPECT_EQ(objectCount(rs->store()), 0);
}

// The bundle built into the program, as the override-os-certs option uses
// it: every one of its roots is read back whole, and the embedded store
// trusts each as a store that parsed the bundle up front does (a root is a
// chain of itself; validity dates aside, as a root may expire before the
// program is rebuilt). OpenSSL takes a few roots for untrusted: a renewed
// root whose older twin, with the same name and key, comes first.
TEST(RootStoreTest, EmbeddedRootsAreTrustedAsAStoreParsedUpFrontTrustsThem) {
  std::string_view pem = EmbeddedRootsPEM();
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                               &BIO_free);
  ASSERT_NE(bio, nullptr);
  base::X509StorePtr eager{X509_STORE_new()};
  base::AddPEMCertificates(eager.get(), std::string(pem));
  auto check = [](X509_STORE* store, X509* cert) {
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, cert, nullptr);
    X509_STORE_CTX_set_flags(ctx, X509_V_FLAG_NO_CHECK_TIME);
    X509_verify_cert(ctx);
    int err = X509_STORE_CTX_get_error(ctx);
    X509_STORE_CTX_free(ctx);
    return err;
  };
  auto rs = RootStore::Embedded();
  int n = 0, trusted = 0;
  while (X509* raw = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    base::X509Ptr cert{raw};
    ++n;
    int err = check(rs->store(), cert.get());
    EXPECT_EQ(err, check(eager.get(), cert.get())) << "root " << n << ": " << X509_verify_cert_error_string(err);
    if (err == X509_V_OK) ++trusted;
  }
  ERR_clear_error();
  EXPECT_EQ(n, EmbeddedRootsCount());
  EXPECT_EQ(rs->count(), n);
  EXPECT_GE(trusted, n - n / 10);
}

// Code outside verification may search the store by subject too (OpenSSL's
// own lookup-by-name): it gets the root with its reference counted right
// (checked under SANITIZE=address), and revocation lists are never served.
TEST(RootStoreTest, SearchBySubjectParsesTheNamedRoots) {
  const Roots& r = roots();
  auto rs = RootStore::FromPEM(r.a.cert_pem + r.twin1.cert_pem + r.twin2.cert_pem);
  ASSERT_TRUE(rs);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  ASSERT_EQ(X509_STORE_CTX_init(ctx, (*rs)->store(), nullptr, nullptr), 1);
  const X509_NAME* twin_name = X509_get_subject_name(r.twin1.cert.get());
  // An error already queued by the caller's own work stays there.
  ERR_raise(ERR_LIB_USER, 7);
  for (int round = 0; round < 2; ++round) {  // parsed, then from the store's cache
    X509_OBJECT* obj = X509_STORE_CTX_get_obj_by_subject(ctx, X509_LU_X509, twin_name);
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(X509_OBJECT_get0_X509(obj)), twin_name), 0);
    X509_OBJECT_free(obj);
    EXPECT_EQ(objectCount((*rs)->store()), 2);
  }
  EXPECT_EQ(X509_STORE_CTX_get_obj_by_subject(ctx, X509_LU_CRL, twin_name), nullptr);
  const X509_NAME* stranger = X509_get_subject_name(r.stranger.cert.get());
  EXPECT_EQ(X509_STORE_CTX_get_obj_by_subject(ctx, X509_LU_X509, stranger), nullptr);
  X509_STORE_CTX_free(ctx);
  rs->reset();
  EXPECT_EQ(ERR_GET_LIB(ERR_peek_error()), ERR_LIB_USER);
  EXPECT_EQ(ERR_GET_LIB(ERR_peek_last_error()), ERR_LIB_USER) << "only the caller's error";
  ERR_clear_error();
}

// A TLS context holds the store by reference and may outlive the RootStore
// (a kept connection): the index it parses from lives with the store.
TEST(RootStoreTest, StoreOutlivesItsRootStore) {
  const Roots& r = roots();
  base::SslCtxPtr ctx{SSL_CTX_new(TLS_client_method())};
  {
    auto rs = RootStore::FromPEM(r.a.cert_pem);
    ASSERT_TRUE(rs);
    SSL_CTX_set1_cert_store(ctx.get(), (*rs)->store());
  }
  EXPECT_EQ(verify(SSL_CTX_get_cert_store(ctx.get()), r.leaf_a.cert.get()), X509_V_OK);
}

// One client handshake against an in-memory server; the client's verify
// result, or -1 when the handshake did not finish for another reason.
long handshake(SSL_CTX* client_ctx, const Issued& server) {
  base::SslCtxPtr sctx{SSL_CTX_new(TLS_server_method())};
  SSL_CTX_use_certificate(sctx.get(), server.cert.get());
  SSL_CTX_use_PrivateKey(sctx.get(), server.key.get());
  base::SslPtr c{SSL_new(client_ctx)};
  base::SslPtr s{SSL_new(sctx.get())};
  BIO* cb = nullptr;
  BIO* sb = nullptr;
  BIO_new_bio_pair(&cb, 0, &sb, 0);
  SSL_set_bio(c.get(), cb, cb);
  SSL_set_bio(s.get(), sb, sb);
  SSL_set_connect_state(c.get());
  SSL_set_accept_state(s.get());
  bool c_done = false;
  bool s_done = false;
  for (int i = 0; i < 100 && !(c_done && s_done); ++i) {
    if (!c_done) {
      int rc = SSL_do_handshake(c.get());
      if (rc == 1) c_done = true;
      else if (int e = SSL_get_error(c.get(), rc); e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) break;
    }
    if (!s_done) {
      int rc = SSL_do_handshake(s.get());
      if (rc == 1) s_done = true;
      else if (int e = SSL_get_error(s.get(), rc); e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) break;
    }
  }
  long result = SSL_get_verify_result(c.get());
  ERR_clear_error();
  if (result != X509_V_OK) return result;
  return c_done && s_done ? X509_V_OK : -1;
}

// Handshakes racing on one fresh store: each name is parsed and added once,
// never seen half-added (the twins), and the store is never written while
// another reads it (run under SANITIZE=thread).
TEST(RootStoreTest, ConcurrentHandshakesOnOneFreshStoreVerify) {
  const Roots& r = roots();
  constexpr int kThreads = 8;
  for (int round = 0; round < 5; ++round) {
    auto rs = RootStore::FromPEM(r.a.cert_pem + r.twin1.cert_pem + r.twin2.cert_pem + r.b.cert_pem);
    ASSERT_TRUE(rs);
    std::atomic<int> failures{0};
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        base::SslCtxPtr ctx{SSL_CTX_new(TLS_client_method())};
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
        SSL_CTX_set1_cert_store(ctx.get(), (*rs)->store());
        const Issued& server = t % 2 == 0 ? r.leaf_twin2 : r.leaf_a;
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        if (handshake(ctx.get(), server) != X509_V_OK) failures.fetch_add(1);
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0) << "round " << round;
    EXPECT_EQ(objectCount((*rs)->store()), 3) << "root A and both twins, each once";
  }
}

// Read while the process had no descriptor to spare, a source is missed and
// the store says so; a source missing for good (no such file or folder) is
// not a shortage. The system's store read short is read again on its next
// use, and the short one stays usable by whoever holds it. (In a child
// process: the system's store is read once per process and the descriptor
// limit is the process's.)
// The child's part of the test below: the number of checks that failed,
// each told on standard error.
int readShortThenWhole() {
  int bad = 0;
  auto check = [&](bool cond, const char* what) {
    if (!cond) {
      std::fprintf(stderr, "FAILED: %s\n", what);
      ++bad;
    }
  };
  Issued ca = issue("r2 short root", nullptr, 21);
  Issued leaf = issue("localhost", &ca, 22);
  TempDir dir;
  std::string bundle = dir.Write("bundle.crt", ca.cert_pem);
  std::filesystem::create_directory(dir.path() + "/certs");
  dir.Write("certs/ca.pem", ca.cert_pem);
  setenv("SSL_CERT_FILE", bundle.c_str(), 1);
  setenv("SSL_CERT_DIR", (dir.path() + "/certs").c_str(), 1);

  auto missing = RootStore::FromLocations(dir.path() + "/none.crt", dir.path() + "/none");
  check(!missing->Short() && missing->count() == 0, "missing sources are no shortage");
  std::shared_ptr<RootStore> file_short, dir_short, system_short;
  {
    testlib::NoSpareDescriptors limit;
    check(limit.ok(), "descriptor limit lowered");
    file_short = RootStore::FromLocations(bundle, "");
    dir_short = RootStore::FromLocations("", dir.path() + "/certs");
    system_short = RootStore::System();
  }
  check(file_short->Short() && file_short->count() == 0, "file read short");
  check(dir_short->Short() && dir_short->count() == 0, "folder read short");
  check(system_short->Short() && system_short->count() == 0, "system store read short");
  check(verify(system_short->store(), leaf.cert.get()) != X509_V_OK, "the short store lacks the root");
  auto system = RootStore::System();
  check(system != system_short, "the short system store is read again");
  check(!system->Short() && system->count() == 1, "the store read again is whole");
  check(verify(system->store(), leaf.cert.get()) == X509_V_OK, "the store read again trusts the root");
  check(RootStore::System() == system, "a whole store is kept");
  return bad;
}

TEST(RootStoreDeathTest, SystemStoreReadShortOfDescriptorsIsReadAgain) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(readShortThenWhole() == 0 ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace xnet
