// netsetup_test.cc: the proxy choices NetSetup accepts and the errors it
// returns for the ones it does not (the caller's "bad proxy" exit).
#include "xnet/netsetup.h"

#include <gtest/gtest.h>

#include "xnet/dial.h"
#include "xnet/proxy/proxy.h"
#include "xnet/transport.h"

namespace xnet {
namespace {

TEST(NetSetupTest, ProxyChoices) {
  for (const char* n : {"SOCKS_SERVER", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"}) unsetenv(n);
  struct Case {
    const char* choice;
    const char* err;  // nullptr: accepted
  } cases[] = {
      {"", nullptr},
      {"auto", nullptr},
      {"http://127.0.0.1:3128", nullptr},
      {"https://proxy.example:443", nullptr},
      {"socks5://u:p@127.0.0.1:1080", nullptr},
      {"socks://127.0.0.1", nullptr},
      {"ftp://proxy:21", "unknown scheme ftp"},
      {"AUTO", "unknown scheme "},
      {"localhost:3128", "unknown scheme localhost"},
      {"socks5://u:s3cret@proxy:0", "proxy: invalid port in proxy:0"},
      {"socks5://u:s3cret@proxy:70000", "proxy: invalid port in proxy:70000"},
      {"http://u:s3cret@proxy:port", "parse \"http://u:xxxxx@proxy:port\": invalid port after host"},
      {"127.0.0.1:3128", "parse \"127.0.0.1:3128\": first path segment in URL cannot contain colon"},
  };
  for (const auto& c : cases) {
    auto st = NetSetup(c.choice, false, false);
    if (c.err == nullptr) {
      EXPECT_TRUE(st) << c.choice << ": " << st.error().text();
      continue;
    }
    ASSERT_FALSE(st) << c.choice;
    EXPECT_EQ(st.error().text(), c.err) << c.choice;
    EXPECT_EQ(st.error().text().find("s3cret"), std::string::npos);
  }
  ASSERT_TRUE(NetSetup("", false, false));
}

TEST(NetSetupTest, InstallsTransportClientAndDirectDialer) {
  ASSERT_TRUE(NetSetup("socks5://127.0.0.1:1080", true, true));
  auto t = DefaultTransport();
  const auto& o = t->options();
  EXPECT_EQ(o.dial_timeout, kDialTimeout);
  EXPECT_EQ(o.tls_handshake_timeout, std::chrono::seconds(15));
  EXPECT_EQ(o.response_header_timeout, std::chrono::seconds(30));
  EXPECT_EQ(o.idle_conn_timeout, std::chrono::seconds(180));
  EXPECT_TRUE(o.tls.skip_verify);
  ASSERT_NE(o.tls.roots, nullptr);
  EXPECT_GE(o.tls.roots->count(), 100) << "the embedded bundle is the only trust";
  EXPECT_FALSE(o.proxy) << "a SOCKS5 proxy is a dialer, not a proxy function";
  EXPECT_NE(dynamic_cast<proxy::Socks5Dialer*>(o.dial.get()), nullptr);
  auto* direct = dynamic_cast<TimeoutCapableDialer*>(proxy::Direct().get());
  ASSERT_NE(direct, nullptr) << "proxy dialers reach their proxies with the dial timeout";
  EXPECT_EQ(direct->dial_timeout(), kDialTimeout);
  EXPECT_EQ(DefaultClient().timeout, kClientTimeout);
  EXPECT_EQ(DefaultClient().transport, nullptr) << "looked up per request";

  // "auto" with a SOCKS variable: the SOCKS5 dialer becomes the factory.
  setenv("SOCKS_SERVER", "127.0.0.1:1080", 1);
  ASSERT_TRUE(NetSetup("auto", false, false));
  EXPECT_NE(dynamic_cast<proxy::Socks5Dialer*>(DefaultTransport()->options().dial.get()), nullptr);
  EXPECT_FALSE(DefaultTransport()->options().proxy);
  unsetenv("SOCKS_SERVER");
  // Without one, the conventional variables decide per request.
  ASSERT_TRUE(NetSetup("auto", false, false));
  EXPECT_TRUE(DefaultTransport()->options().proxy);
  EXPECT_NE(dynamic_cast<TimeoutCapableDialer*>(DefaultTransport()->options().dial.get()), nullptr);
  ASSERT_TRUE(NetSetup("", false, false));
}

}  // namespace
}  // namespace xnet
