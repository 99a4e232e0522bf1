// server_connect_test.cc: opening connections to the fixture cluster: every
// authentication method, server errors at start-up, and TLS by sslmode with
// the fixture's CA, an unrelated CA and client certificates.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "core/readfile.h"
#include "pq/connect.h"
#include "pq/error.h"
#include "pq/fixture.h"
#include "pq/pqtest_util.h"
#include "testlib/fakeservice/test_ca.h"
#include "testlib/fifo/fifo_feeder.h"
#include "testlib/tempdir/temp_dir.h"

namespace pq {
namespace {

using pqtest::Env;
using pqtest::FixtureDsn;

core::Result<std::unique_ptr<Conn>> open(const std::string& dsn) { return DialOpen(NewDefaultDialer(), dsn); }

TEST(ServerConnectTest, EveryAuthenticationMethod) {
  PQTEST_NEED_FIXTURE();
  struct Case {
    std::string user, pass;
  };
  std::vector<Case> cases = {{Env("RR_PG_TRUST_USER"), ""},
                             {Env("RR_PG_PASSWORD_USER"), Env("RR_PG_PASSWORD_PASS")},
                             {Env("RR_PG_MD5_USER"), Env("RR_PG_MD5_PASS")},
                             {Env("RR_PG_SCRAM_USER"), Env("RR_PG_SCRAM_PASS")}};
  for (auto& c : cases) {
    for (std::string mode : {"disable", "require"}) {
      auto cn = open(FixtureDsn(c.user, c.pass, "sslmode=" + mode));
      ASSERT_TRUE(cn.ok()) << c.user << " " << mode << ": " << cn.error().text();
      auto who = pqtest::QueryOne(**cn, "select current_user");
      ASSERT_TRUE(who.ok()) << who.error().text();
      EXPECT_EQ(*who, c.user);
      EXPECT_NE((*cn)->ProcessID(), 0);
      EXPECT_EQ((*cn)->Close().ok(), true);
    }
  }
}

TEST(ServerConnectTest, WrongPasswordAndMissingDatabase) {
  PQTEST_NEED_FIXTURE();
  for (auto user : {"RR_PG_PASSWORD_USER", "RR_PG_MD5_USER", "RR_PG_SCRAM_USER"}) {
    auto cn = open(FixtureDsn(Env(user), "wrong"));
    ASSERT_FALSE(cn.ok()) << user;
    const Error* pe = cn.error().As<Error>();
    ASSERT_NE(pe, nullptr) << cn.error().text();
    EXPECT_EQ(pe->Code.str(), "28P01") << user;
    EXPECT_EQ(pe->Code.Name(), "invalid_password");
    EXPECT_EQ(pe->Severity, "FATAL");
  }
  auto cn = open("host=" + Env("RR_PG_HOST") + " port=" + Env("RR_PG_PORT") + " user=" +
                 Env("RR_PG_SUPERUSER") + " dbname=no_such_db sslmode=disable");
  ASSERT_FALSE(cn.ok());
  ASSERT_NE(cn.error().As<Error>(), nullptr);
  EXPECT_EQ(cn.error().As<Error>()->Code.str(), "3D000");
  EXPECT_EQ(cn.error().As<Error>()->Code.Class().Name(), "invalid_catalog_name");
}

std::string tlsDsn(const std::string& host, const std::string& extra) {
  return "host=" + host + " port=" + Env("RR_PG_PORT") + " dbname=" + Env("RR_PG_DATABASE") + " user=" +
         Env("RR_PG_TRUST_USER") + " " + extra;
}

// Reaches the fixture's server whatever host the connection names, so a
// name is checked against the certificate without being looked up.
class FixtureDialer : public Dialer {
 public:
  core::Result<NetConnPtr> DialContext(const core::Context& ctx, std::string_view network,
                                       std::string_view) override {
    return DialSocket(ctx, network, "127.0.0.1:" + Env("RR_PG_PORT"));
  }
};

// A fully qualified name written with its final dot is the host the
// certificate names.
TEST(ServerConnectTest, VerifyFullTakesANameWithItsFinalDot) {
  PQTEST_NEED_TLS_FIXTURE();
  std::string full = "sslmode=verify-full sslrootcert=" + Env("RR_TLS_CA");
  struct Case {
    std::string host;
    bool ok;
    std::string err_part;
  } cases[] = {
      {"localhost.", true, ""},
      {"LocalHost.", true, ""},
      {"localhost..", false, "certificate"},
      {".", false, "verify-full"},
  };
  for (const auto& c : cases) {
    auto cn = DialOpen(std::make_shared<FixtureDialer>(), tlsDsn(c.host, full));
    if (!c.ok) {
      ASSERT_FALSE(cn.ok()) << c.host;
      EXPECT_NE(cn.error().text().find(c.err_part), std::string::npos) << c.host << ": " << cn.error().text();
      continue;
    }
    ASSERT_TRUE(cn.ok()) << c.host << ": " << cn.error().text();
    (void)(*cn)->Close();
  }
}

TEST(ServerConnectTest, TLSByMode) {
  PQTEST_NEED_TLS_FIXTURE();
  std::string ca = Env("RR_TLS_CA"), other = Env("RR_TLS_OTHER_CA");
  struct Case {
    std::string host, extra;
    bool ok;
    std::string err_part;
  };
  std::vector<Case> cases = {
      {"localhost", "sslmode=verify-full sslrootcert=" + ca, true, ""},
      {"127.0.0.1", "sslmode=verify-full sslrootcert=" + ca, false, "certificate"},
      {"127.0.0.1", "sslmode=verify-ca sslrootcert=" + ca, true, ""},
      {"localhost", "sslmode=verify-ca sslrootcert=" + other, false, "certificate"},
      {"127.0.0.1", "sslmode=require sslrootcert=" + other, false, "certificate"},
      {"127.0.0.1", "sslmode=require sslrootcert=" + ca, true, ""},
      {"127.0.0.1", "sslmode=require", true, ""},
      {"127.0.0.1", "", true, ""},
      // An empty host names nothing to check: the chain alone must not pass
      // for the full check (the empty address reaches the local server).
      {"''", "sslmode=verify-full sslrootcert=" + ca, false, "verify-full"},
      {"''", "sslmode=verify-ca sslrootcert=" + ca, true, ""},
      // The system's roots do not know the fixture CA.
      {"localhost", "sslmode=verify-full", false, "certificate"},
      // An explicitly named CA file that is missing fails clearly instead of
      // switching the check off.
      {"127.0.0.1", "sslmode=require sslrootcert=/nonexistent/ca.crt", false,
       "pq: cannot read sslrootcert: open /nonexistent/ca.crt: No such file or directory"},
      {"127.0.0.1", "sslmode=verify-ca sslrootcert=/nonexistent/ca.crt", false, "sslrootcert"},
      {"127.0.0.1", "sslmode=require sslrootcert=" + Env("RR_TLS_DIR") + "/client.key", false,
       "pq: couldn't parse pem in sslrootcert"},
  };
  for (auto& c : cases) {
    auto cn = open(tlsDsn(c.host, c.extra));
    if (!c.ok) {
      ASSERT_FALSE(cn.ok()) << c.host << " " << c.extra;
      EXPECT_NE(cn.error().text().find(c.err_part), std::string::npos) << cn.error().text();
      continue;
    }
    ASSERT_TRUE(cn.ok()) << c.host << " " << c.extra << ": " << cn.error().text();
    auto ssl = pqtest::QueryOne(**cn, "select ssl::text from pg_stat_ssl where pid = pg_backend_pid()");
    ASSERT_TRUE(ssl.ok()) << ssl.error().text();
    EXPECT_EQ(*ssl, "true");
    (void)(*cn)->Close();
  }
}

TEST(ServerConnectTest, ClientCertificates) {
  PQTEST_NEED_TLS_FIXTURE();
  std::string dir = Env("RR_TLS_DIR");
  auto cn = open(tlsDsn("localhost", "sslmode=verify-full sslrootcert=" + Env("RR_TLS_CA") + " sslcert=" + dir +
                                         "/client.crt sslkey=" + dir + "/client.key"));
  ASSERT_TRUE(cn.ok()) << cn.error().text();
  auto dn = pqtest::QueryOne(**cn, "select client_dn from pg_stat_ssl where pid = pg_backend_pid()");
  ASSERT_TRUE(dn.ok()) << dn.error().text();
  EXPECT_EQ(*dn, "/CN=rr_trust");
  (void)(*cn)->Close();

  // An encrypted key is refused: nothing ever prompts for a pass phrase.
  auto enc = open(tlsDsn("localhost", "sslmode=require sslcert=" + dir + "/client.crt sslkey=" + dir +
                                          "/client-encrypted.key"));
  ASSERT_FALSE(enc.ok());
  EXPECT_NE(enc.error().text().find("encrypted"), std::string::npos) << enc.error().text();

  // A certificate without its key file fails the attempt.
  auto nokey = open(tlsDsn("localhost", "sslmode=require sslcert=" + dir + "/client.crt sslkey=" + dir +
                                            "/missing.key"));
  ASSERT_FALSE(nokey.ok());
  EXPECT_NE(nokey.error().text().find("missing.key"), std::string::npos) << nokey.error().text();

  // A key path that never ends (it comes with the credentials) is refused
  // after a bounded read; it was once read until memory ran out. The child
  // runs with its address space capped, so that an unbounded read ends there
  // (as an error), and tells by its peak size whether it read without bound.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)  // they reserve more than the cap
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        rlimit lim{};
        getrlimit(RLIMIT_AS, &lim);
        lim.rlim_cur = size_t{1} << 30;
        if (setrlimit(RLIMIT_AS, &lim) != 0) std::_Exit(3);
        auto zero = open(tlsDsn("localhost", "sslmode=require sslcert=" + dir + "/client.crt sslkey=/dev/zero"));
        rusage ru{};
        getrusage(RUSAGE_SELF, &ru);
        if (ru.ru_maxrss > 256 * 1024) std::_Exit(4);  // KiB
        std::_Exit(zero.ok() ? 2 : 0);
      },
      ::testing::ExitedWithCode(0), "");
#endif

  // No certificate file at all: the connection proceeds without one.
  auto none = open(tlsDsn("localhost", "sslmode=require sslcert=" + dir + "/absent.crt"));
  ASSERT_TRUE(none.ok()) << none.error().text();
  (void)(*none)->Close();
}

// The fixture's CA with its key, to issue certificates its server trusts.
core::Result<testlib::fakeservice::Issued> fixtureCA() {
  const std::string dir = Env("RR_TLS_DIR");
  const std::string crt = testlib::ReadFile(dir + "/ca.crt"), key = testlib::ReadFile(dir + "/ca.key");
  BIO* cb = BIO_new_mem_buf(crt.data(), static_cast<int>(crt.size()));
  BIO* kb = BIO_new_mem_buf(key.data(), static_cast<int>(key.size()));
  testlib::fakeservice::Issued ca;
  ca.cert = std::shared_ptr<X509>(PEM_read_bio_X509(cb, nullptr, nullptr, nullptr), X509_free);
  ca.key = std::shared_ptr<EVP_PKEY>(PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr), EVP_PKEY_free);
  BIO_free(cb);
  BIO_free(kb);
  if (!ca.cert || !ca.key) return core::Error("cannot read the fixture CA");
  return ca;
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  ::chmod(path.c_str(), 0600);
}

// A certificate file that holds the client's certificate and the CA that
// signed it presents both: the server knows only the root above that CA, so
// the connection succeeds only when the whole chain is sent.
TEST(ServerConnectTest, ClientCertificateChain) {
  PQTEST_NEED_TLS_FIXTURE();
  namespace fs = testlib::fakeservice;
  auto root = fixtureCA();
  ASSERT_TRUE(root.ok()) << root.error().text();
  auto middle = fs::IssueCert("rr intermediate CA", &*root, 101, fs::CertKind::kIntermediate);
  ASSERT_TRUE(middle.ok()) << middle.error().text();
  auto leaf = fs::IssueCert("rr_trust", &*middle, 102, fs::CertKind::kClient);
  ASSERT_TRUE(leaf.ok()) << leaf.error().text();
  testlib::TempDir tmp("pq-chain");
  const std::string key = tmp.Path("client.key");
  writeFile(key, leaf->key_pem);
  struct Case {
    const char* name;
    std::string pem;
    bool ok;
  };
  const Case cases[] = {
      {"leaf and its CA", leaf->cert_pem + middle->cert_pem, true},
      // Text around the blocks, as exported bundles carry, is passed over.
      {"with text around", "subject=/CN=rr_trust\n" + leaf->cert_pem + "\n# issuer\n" + middle->cert_pem + "\n",
       true},
      {"leaf alone", leaf->cert_pem, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string crt = tmp.Path("client.crt");
    writeFile(crt, c.pem);
    auto cn = open(tlsDsn("localhost", "sslmode=verify-full sslrootcert=" + Env("RR_TLS_CA") + " sslcert=" + crt +
                                           " sslkey=" + key));
    if (!c.ok) {
      // Refused by the server in the handshake, not by the client's reading.
      ASSERT_FALSE(cn.ok());
      EXPECT_EQ(cn.error().text().find("sslcert"), std::string::npos) << cn.error().text();
      continue;
    }
    ASSERT_TRUE(cn.ok()) << cn.error().text();
    auto dn = pqtest::QueryOne(**cn, "select client_dn from pg_stat_ssl where pid = pg_backend_pid()");
    ASSERT_TRUE(dn.ok()) << dn.error().text();
    EXPECT_EQ(*dn, "/CN=rr_trust");
    (void)(*cn)->Close();
  }
}

// The certificate file is opened once, without waiting, and read with a
// bound: what is not a plain file is refused as such, and a file larger than
// any certificate chain is refused after the bound's worth of reading, even
// when a certificate follows (it was read through to its end).
TEST(ServerConnectTest, CertificateFileReadOnceWithABound) {
  PQTEST_NEED_TLS_FIXTURE();
  const std::string dir = Env("RR_TLS_DIR");
  const std::string crt = dir + "/client.crt", key = dir + "/client.key";
  const std::string bytes = testlib::ReadFile(crt);
  ASSERT_FALSE(bytes.empty());
  testlib::TempDir tmp("pq-certfile");
  // A hole of 64 MiB, then the certificate; and 2 MiB of lines that are no
  // certificate, then the certificate (a reader without a bound skips them).
  const std::string huge = tmp.Path("huge.crt"), padded = tmp.Path("padded.crt");
  {
    std::ofstream f(huge, std::ios::binary);
    f.seekp(64 << 20);
    f << bytes;
  }
  {
    std::string line(63, '#');
    line += '\n';
    std::ofstream f(padded, std::ios::binary);
    for (int i = 0; i < (2 << 20) / 64; ++i) f << line;
    f << bytes;
  }
  const std::string fifo = tmp.Path("pipe.crt");
  testlib::FifoFeeder pipe(fifo, bytes);  // a reader that takes it gets a working file
  ASSERT_TRUE(pipe.made());
  struct Case {
    std::string path;
    bool not_plain;  // else refused for its size
  };
  const Case cases[] = {{fifo, true}, {"/dev/zero", true}, {"/dev/null", true}, {tmp.path(), true},
                          {huge, false},   {padded, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto cn = open(tlsDsn("localhost", "sslmode=require sslcert=" + c.path + " sslkey=" + key));
    if (cn.ok()) {
      ADD_FAILURE() << "connected";
      (void)(*cn)->Close();
      continue;
    }
    if (c.not_plain) {
      EXPECT_TRUE(cn.error().Is(core::ErrNotPlainFile())) << cn.error().text();
    } else {
      EXPECT_FALSE(cn.error().Is(core::ErrNotPlainFile())) << cn.error().text();
      EXPECT_NE(cn.error().text().find("larger than"), std::string::npos) << cn.error().text();
    }
  }
}

// A certificate, key or root file that is a named pipe is refused before it
// is opened: opening it waits for a writer, before any connect limit, and the
// attempt hung. Here each pipe has a writer waiting with the real file's
// bytes, so that a reader that takes it gets a working file (and connects)
// instead of hanging the test.
TEST(ServerConnectTest, CertificateFilesThatArePipesAreRefused) {
  PQTEST_NEED_TLS_FIXTURE();
  const std::string dir = Env("RR_TLS_DIR");
  const std::string ca = Env("RR_TLS_CA"), crt = dir + "/client.crt", key = dir + "/client.key";
  testlib::TempDir tmp("pq-pipes");
  const std::string fifo = tmp.Path("pipe");
  struct Case {
    const char* name;
    std::string real, dsn;
  };
  const Case cases[] = {
      {"sslcert", crt, "sslmode=require sslcert=" + fifo + " sslkey=" + key},
      {"sslkey", key, "sslmode=require sslcert=" + crt + " sslkey=" + fifo},
      {"sslrootcert", ca, "sslmode=verify-full sslrootcert=" + fifo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = testlib::ReadFile(c.real);
    ASSERT_FALSE(bytes.empty());
    {
      // The real file's bytes wait in the pipe: a reader that takes it connects.
      testlib::FifoFeeder pipe(fifo, bytes);
      ASSERT_TRUE(pipe.made());
      auto cn = open(tlsDsn("localhost", c.dsn));
      EXPECT_FALSE(cn.ok());
      if (cn.ok()) (void)(*cn)->Close();
      // Refused as what it is, not failed some other way after a read.
      if (!cn.ok()) {
        EXPECT_TRUE(cn.error().Is(core::ErrNotPlainFile())) << cn.error().text();
      }
    }
    ::unlink(fifo.c_str());  // the next case makes its own
  }
}

}  // namespace
}  // namespace pq
