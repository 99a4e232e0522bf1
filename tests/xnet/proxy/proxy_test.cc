// proxy_test.cc: FromURL, FromEnvironment and the per-host bypass rules.
#include "xnet/proxy/proxy.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "xnet/base/tcp.h"

namespace xnet::proxy {
namespace {

// A dialer that only names itself, to see which one a rule chose.
struct NamedDialer : Dialer {
  explicit NamedDialer(std::string n) : name(std::move(n)) {}
  core::Result<ConnPtr> DialContext(const core::Context&, std::string_view, std::string_view) override {
    return core::Error("dialed " + name);
  }
  std::string name;
};

class EnvGuard {
 public:
  EnvGuard() {
    for (const char* n : kNames) unsetenv(n);
  }
  ~EnvGuard() {
    for (const char* n : kNames) unsetenv(n);
  }
  static constexpr const char* kNames[] = {"SOCKS_SERVER", "ALL_PROXY", "all_proxy", "NO_PROXY",
                                           "no_proxy"};
};

TEST(FromURLTest, Table) {
  auto fwd = std::make_shared<NamedDialer>("fwd");
  struct Case {
    const char* url;
    const char* addr;  // the proxy address of the SOCKS5 dialer; nullptr: error
    const char* err;
    bool password;
  } cases[] = {
      {"socks5://proxy:1080", "proxy:1080", nullptr, false},
      {"socks://proxy", "proxy:1080", nullptr, false},
      {"SOCKS5://u:p@proxy:9050", "proxy:9050", nullptr, true},
      {"socks5://u@proxy:9050", "proxy:9050", nullptr, true},
      {"socks5://[::1]", "[::1]:1080", nullptr, false},
      {"socks5://proxy:0", nullptr, "proxy: invalid port in proxy:0", false},
      {"socks5://proxy:70000", nullptr, "proxy: invalid port in proxy:70000", false},
      {"socks5://proxy:", nullptr, "proxy: invalid port in proxy:", false},
      {"http://proxy:3128", nullptr, "proxy: unknown scheme: http", false},
      {"socks5:opaque", nullptr, "proxy: invalid URL", false},
      {"/just/a/path", nullptr, "proxy: invalid URL", false},
  };
  for (const auto& c : cases) {
    auto u = base::ParseURL(c.url);
    ASSERT_TRUE(u) << c.url;
    auto d = FromURL(&*u, fwd);
    if (c.addr == nullptr) {
      ASSERT_FALSE(d) << c.url;
      EXPECT_EQ(d.error().text(), c.err);
      continue;
    }
    ASSERT_TRUE(d) << c.url << ": " << d.error().text();
    auto* s = dynamic_cast<Socks5Dialer*>(d->get());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->addr(), c.addr);
    EXPECT_EQ(u->host, c.addr) << "FromURL writes the default port back into the URL";
    EXPECT_EQ(s->OffersPassword(), c.password) << c.url;
  }
  EXPECT_EQ(FromURL(nullptr, fwd).error().text(), "proxy: invalid URL");
}

TEST(FromURLTest, LongCredentialsOfferOnlyNoAuthentication) {
  std::string u256(256, 'u'), p255(255, 'p'), p256(256, 'p');
  auto fwd = std::make_shared<NamedDialer>("fwd");
  EXPECT_FALSE(Socks5Dialer("tcp", "p:1", Auth{u256, "x"}, fwd).OffersPassword());
  EXPECT_TRUE(Socks5Dialer("tcp", "p:1", Auth{"u", p255}, fwd).OffersPassword());
  EXPECT_FALSE(Socks5Dialer("tcp", "p:1", Auth{"u", p256}, fwd).OffersPassword());
  EXPECT_FALSE(Socks5Dialer("tcp", "p:1", Auth{"", "x"}, fwd).OffersPassword());
}

TEST(FromEnvironmentTest, VariableOrderAndFallbacks) {
  EnvGuard env;
  auto direct = std::make_shared<NamedDialer>("direct");
  SetDirect(direct);

  EXPECT_EQ(FromEnvironment(), direct) << "nothing set: Direct itself";

  setenv("SOCKS_SERVER", "proxyhost", 1);
  auto d = FromEnvironment();
  auto* s = dynamic_cast<Socks5Dialer*>(d.get());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->addr(), "proxyhost:1080");

  // A SOCKS_SERVER that fails gives way to a usable ALL_PROXY.
  setenv("SOCKS_SERVER", "socks5://proxyhost:99999", 1);
  setenv("ALL_PROXY", "socks5://second:1081", 1);
  d = FromEnvironment();  // keep the dialer alive while s points into it
  s = dynamic_cast<Socks5Dialer*>(d.get());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->addr(), "second:1081");

  // An http ALL_PROXY is passed over for all_proxy.
  setenv("ALL_PROXY", "http://web:3128", 1);
  setenv("all_proxy", "third:1082", 1);
  d = FromEnvironment();  // keep the dialer alive while s points into it
  s = dynamic_cast<Socks5Dialer*>(d.get());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->addr(), "third:1082");

  unsetenv("all_proxy");
  EXPECT_EQ(FromEnvironment(), direct) << "no usable SOCKS variable";

  // NO_PROXY wraps the SOCKS5 dialer in a PerHost; no_proxy only when NO_PROXY is empty.
  setenv("SOCKS_SERVER", "proxyhost:1080", 1);
  setenv("no_proxy", "db.lan", 1);
  auto ph = std::dynamic_pointer_cast<PerHost>(FromEnvironment());
  ASSERT_NE(ph, nullptr);
  EXPECT_EQ(ph->dialerForRequest("db.lan"), direct);
  EXPECT_NE(ph->dialerForRequest("other"), direct);
  setenv("NO_PROXY", "other", 1);
  ph = std::dynamic_pointer_cast<PerHost>(FromEnvironment());
  ASSERT_NE(ph, nullptr);
  EXPECT_EQ(ph->dialerForRequest("other"), direct);
  EXPECT_NE(ph->dialerForRequest("db.lan"), direct);

  SetDirect(std::make_shared<base::TcpDialer>());
}

TEST(PerHostTest, BypassRules) {
  auto def = std::make_shared<NamedDialer>("socks");
  auto bypass = std::make_shared<NamedDialer>("direct");
  PerHost ph(def, bypass);
  ph.AddFromString("10.0.0.0/8, 192.168.1.5 ,*.lan,db.,,bad/cidr, .dot, fd00::/8, ::ffff:172.16.0.9");
  struct Case {
    const char* host;
    bool bypassed;
  } cases[] = {
      {"10.1.2.3", true},       {"11.1.2.3", false},   {"192.168.1.5", true},
      {"::ffff:192.168.1.5", true}, {"192.168.1.6", false}, {"lan", true},
      {"x.lan", true},          {"a.b.lan", true},     {"xlan", false},
      {"LAN", false},           {"db", true},          {"db.", false},
      {"db.lan2", false},       {"dot", false},        {".dot", true},
      {"fd12::1", true},        {"172.16.0.9", true},  {"bad", false},
      {"example.com", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ph.dialerForRequest(c.host) == bypass, c.bypassed) << c.host;
  }
  auto via = ph.Dial("tcp", "x.lan:5432");
  EXPECT_EQ(via.error().text(), "dialed direct");
  via = ph.Dial("tcp", "example.com:443");
  EXPECT_EQ(via.error().text(), "dialed socks");
  via = ph.Dial("tcp", "no-port");
  EXPECT_EQ(via.error().text(), "address no-port: missing port in address");
}

}  // namespace
}  // namespace xnet::proxy
