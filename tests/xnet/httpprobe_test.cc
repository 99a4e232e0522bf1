// httpprobe_test.cc: the built httpprobe reports an answer it could not write,
// and refuses a server that offers only TLS below 1.2 even where the
// system's OpenSSL settings would allow it.
#include <openssl/ssl.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "testlib/run/run.h"
#include "testlib/tempdir/temp_dir.h"
#include "xnet/testutil/httpserver.h"
#include "xnet/testutil/pki.h"

namespace {

TEST(HttpprobeTest, AnswerThatCannotBeWrittenFails) {
  xnet::testutil::HttpServer s;
  s.srv().Get("/short", [](const httplib::Request&, httplib::Response& r) { r.set_content("ok", "text/plain"); });
  s.srv().Get("/long", [](const httplib::Request&, httplib::Response& r) {
    r.set_content(std::string(200000, 'x'), "text/plain");
  });
  s.Start();
  const std::string tool = std::string(RR_TOOL_DIR) + "/httpprobe";
  for (const char* path : {"/short", "/long"}) {
    auto ok = testlib::Run({"/bin/sh", "-c", "exec \"$0\" \"$1\" >/dev/null 2>&1", tool, s.URL(path)});
    EXPECT_EQ(ok.status, 0) << path;
    auto full = testlib::Run({"/bin/sh", "-c", "exec \"$0\" \"$1\" >/dev/full 2>/dev/null", tool, s.URL(path)});
    EXPECT_EQ(full.status, 1) << path;
  }
}

// Some systems' OpenSSL settings still allow TLS 1.0 and 1.1 (a legacy
// crypto policy, an old default security level): the transport must refuse
// them itself, as the database client does, and not lean on the system. The
// probe runs under such settings (its own process, so OPENSSL_CONF is read
// at its start); the server speaks TLS 1.1 at most, or 1.2 as the control.
TEST(HttpprobeTest, TlsBelow12IsRefusedWhateverTheSystemAllows) {
  auto pki = xnet::testutil::FindOrMakePKI();
  ASSERT_TRUE(pki.ok);
  testlib::TempDir dir;
  const std::string conf = dir.path() + "/legacy.cnf";
  std::ofstream(conf) << "openssl_conf = default_conf\n"
                         "[default_conf]\nssl_conf = ssl_sect\n"
                         "[ssl_sect]\nsystem_default = system_default_sect\n"
                         "[system_default_sect]\nCipherString = DEFAULT:@SECLEVEL=0\nMinProtocol = TLSv1\n";
  const std::string tool = std::string(RR_TOOL_DIR) + "/httpprobe";
  struct Case {
    int max_version;
    int want_status;
  };
  for (Case c : {Case{TLS1_1_VERSION, 1}, Case{TLS1_2_VERSION, 0}}) {
    xnet::testutil::HttpServer s(pki.cert, pki.key);
    SSL_CTX* ctx = dynamic_cast<httplib::SSLServer&>(s.srv()).ssl_context();
    SSL_CTX_set_security_level(ctx, 0);  // SHA-1 signatures, as TLS 1.1 needs
    SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
    SSL_CTX_set_max_proto_version(ctx, c.max_version);
    s.srv().Get("/", [](const httplib::Request&, httplib::Response& r) { r.set_content("ok", "text/plain"); });
    s.Start();
    auto rr = testlib::Run({"/usr/bin/env", "OPENSSL_CONF=" + conf, "SSL_CERT_FILE=" + pki.ca, tool, s.URL("/")},
                           /*with_stderr=*/true);
    EXPECT_EQ(rr.status, c.want_status) << std::hex << c.max_version << ": " << rr.out;
  }
}

}  // namespace
