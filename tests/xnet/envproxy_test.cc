// envproxy_test.cc: the proxy function behind "auto" without a SOCKS proxy,
// and the fixed proxy of an http(s) proxy choice.
#include "xnet/envproxy.h"

#include <gtest/gtest.h>

#include "xnet/http.h"
#include "xnet/netsetup.h"
#include "xnet/transport.h"

namespace xnet {
namespace {

std::string proxyFor(const EnvProxy& p, const char* url) {
  auto u = base::ParseURL(url);
  EXPECT_TRUE(u) << url;
  auto r = p.ProxyFor(*u);
  if (!r) return "error: " + r.error().text();
  return *r ? (*r)->String() : "direct";
}

TEST(EnvProxyTest, NoProxyTable) {
  EnvProxyConfig cfg;
  cfg.http_proxy = "http://web-proxy:3128";
  cfg.https_proxy = "tls-proxy:3129";  // no scheme: read as http://
  cfg.no_proxy = "10.0.0.0/8, 192.168.1.5 ,*.lan, Example.COM ,.internal,db:5432,[fd00::7],,bad/cidr";
  EnvProxy p(cfg);
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"http://10.1.2.3/x", "direct"},                 // CIDR
      {"http://11.1.2.3/x", "http://web-proxy:3128"},
      {"http://192.168.1.5:8080/", "direct"},          // IP, any port
      {"http://192.168.1.6/", "http://web-proxy:3128"},
      {"https://lan/", "http://tls-proxy:3129"},       // *.lan: not the zone itself,
      {"https://db1.lan/", "direct"},                  // only names in it
      {"https://xlan/", "http://tls-proxy:3129"},
      {"https://example.com/", "direct"},              // exact host, any letter case
      {"https://api.example.com/", "direct"},          // and its sub-domains
      {"https://internal/", "http://tls-proxy:3129"},  // ".internal": sub-domains only
      {"https://a.internal/", "direct"},
      {"http://db:5432/", "direct"},                   // host with a port: that port only
      {"http://db:5433/", "http://web-proxy:3128"},
      {"http://[fd00::7]:80/", "direct"},
      {"http://localhost:8080/", "direct"},            // always direct
      {"http://127.0.0.5/", "direct"},
      {"http://[::1]/", "direct"},
      {"http://bad/", "http://web-proxy:3128"},        // "bad/cidr" was dropped
  };
  for (const auto& c : cases) EXPECT_EQ(proxyFor(p, c.url), c.want) << c.url;
}

TEST(EnvProxyTest, StarAndCGIAndUnset) {
  EnvProxyConfig cfg;
  cfg.http_proxy = "http://p:1";
  cfg.no_proxy = "*";
  EXPECT_EQ(proxyFor(EnvProxy(cfg), "http://anything/"), "direct");

  cfg.no_proxy = "";
  cfg.cgi = true;
  EXPECT_EQ(proxyFor(EnvProxy(cfg), "http://anything/"),
            "error: refusing to use HTTP_PROXY value in CGI environment");
  EXPECT_EQ(proxyFor(EnvProxy(cfg), "https://anything/"), "direct") << "no HTTPS_PROXY";

  EXPECT_EQ(proxyFor(EnvProxy(EnvProxyConfig{}), "https://x/"), "direct");
}

TEST(EnvProxyTest, FromEnvironmentPrefersUpperCase) {
  setenv("HTTP_PROXY", "http://upper:1", 1);
  setenv("http_proxy", "http://lower:1", 1);
  setenv("https_proxy", "http://lower:2", 1);
  unsetenv("HTTPS_PROXY");
  unsetenv("REQUEST_METHOD");
  auto cfg = EnvProxyConfig::FromEnvironment();
  EXPECT_EQ(cfg.http_proxy, "http://upper:1");
  EXPECT_EQ(cfg.https_proxy, "http://lower:2");
  for (const char* n : {"HTTP_PROXY", "http_proxy", "https_proxy"}) unsetenv(n);
}

// The http(s) proxy choice: every request through the proxy except to
// link-local hosts. Only the decision is looked at: no traffic leaves loopback.
TEST(NetSetupProxyTest, LinkLocalHostsGoDirect) {
  ASSERT_TRUE(NetSetup("http://user:pw@127.0.0.1:3128", false, false));
  auto t = DefaultTransport();
  ASSERT_TRUE(t->options().proxy);
  struct Case {
    const char* url;
    bool proxied;
  } cases[] = {
      {"http://169.254.169.254/latest/meta-data/", false},
      {"https://169.254.1.1:8443/", false},
      {"https://api.example.com/", true},
      {"http://10.0.0.1/", true},
      {"http://localhost/", true},
  };
  for (const auto& c : cases) {
    auto req = NewRequest(core::Context::Background(), "GET", c.url);
    ASSERT_TRUE(req);
    auto p = t->options().proxy(*req);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->has_value(), c.proxied) << c.url;
    if (c.proxied) {
      EXPECT_EQ((*p)->host, "127.0.0.1:3128");
      EXPECT_EQ((*p)->user->password, "pw");
    }
  }
  ASSERT_TRUE(NetSetup("", false, false));
}

}  // namespace
}  // namespace xnet
