// httpprobe_test.cc: the built httpprobe reports an answer it could not write,
// and refuses a server that offers only TLS below 1.2 even where the
// system's OpenSSL settings would allow it.
#include <openssl/ssl.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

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
  // The floor holds for the target and for an HTTPS proxy (the server then
  // stands in for the proxy and answers the request itself), and with
  // certificate checks skipped.
  enum class Route { kDirect, kHttpsProxy, kDirectSkippingChecks };
  struct Case {
    int max_version;
    Route route;
    int want_status;
  };
  const Case cases[] = {
      {TLS1_1_VERSION, Route::kDirect, 1},
      {TLS1_2_VERSION, Route::kDirect, 0},
      {TLS1_1_VERSION, Route::kHttpsProxy, 1},
      {TLS1_2_VERSION, Route::kHttpsProxy, 0},
      {TLS1_1_VERSION, Route::kDirectSkippingChecks, 1},
      {TLS1_2_VERSION, Route::kDirectSkippingChecks, 0},
  };
  for (const Case& c : cases) {
    xnet::testutil::HttpServer s(pki.cert, pki.key);
    SSL_CTX* ctx = dynamic_cast<httplib::SSLServer&>(s.srv()).ssl_context();
    SSL_CTX_set_security_level(ctx, 0);  // SHA-1 signatures, as TLS 1.1 needs
    SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
    SSL_CTX_set_max_proto_version(ctx, c.max_version);
    s.srv().Get(".*", [](const httplib::Request&, httplib::Response& r) { r.set_content("ok", "text/plain"); });
    s.Start();
    std::vector<std::string> argv = {"/usr/bin/env", "OPENSSL_CONF=" + conf, "SSL_CERT_FILE=" + pki.ca, tool};
    switch (c.route) {
      case Route::kDirect:
        argv.push_back(s.URL("/"));
        break;
      case Route::kHttpsProxy:
        argv.insert(argv.end(), {"http://target.invalid/", "--proxy-uri", s.URL("")});
        break;
      case Route::kDirectSkippingChecks:
        argv.insert(argv.end(), {s.URL("/"), "--skip-certs"});
        break;
    }
    auto rr = testlib::Run(argv, /*with_stderr=*/true);
    EXPECT_EQ(rr.status, c.want_status)
        << std::hex << c.max_version << std::dec << " route " << static_cast<int>(c.route) << ": " << rr.out;
  }
}

}  // namespace
