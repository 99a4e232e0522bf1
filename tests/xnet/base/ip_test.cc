// ip_test.cc: IP parsing, canonical texts, networks, host:port splitting and URLs.
#include "xnet/base/ip.h"

#include <gtest/gtest.h>

#include "xnet/base/hostport.h"
#include "xnet/base/url.h"

namespace xnet::base {
namespace {

TEST(IPTest, CanonicalTexts) {
  // The texts where inet_ntop differs are the point: mapped addresses are
  // dotted quads, a single zero group is not compressed, the first longest
  // run wins.
  struct Case {
    const char* in;
    const char* want;  // "" when the text is no address
    size_t size;
  } cases[] = {
      {"10.0.0.1", "10.0.0.1", 4},
      {"255.255.255.255", "255.255.255.255", 4},
      {"::ffff:10.0.0.1", "10.0.0.1", 16},
      {"::FFFF:0a00:0001", "10.0.0.1", 16},
      {"::1", "::1", 16},
      {"::", "::", 16},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1", 16},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1", 16},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", 16},
      {"1:0:1:0:1:0:1:0", "1:0:1:0:1:0:1:0", 16},
      {"fe80::0001", "fe80::1", 16},
      {"::1.2.3.4", "::102:304", 16},
      {"1::", "1::", 16},
      {"010.0.0.1", "", 0},
      {"1.2.3", "", 0},
      {"256.0.0.1", "", 0},
      {"fe80::1%eth0", "", 0},
      {"[::1]", "", 0},
      {"", "", 0},
      {"host", "", 0},
  };
  for (const auto& c : cases) {
    auto ip = ParseIP(c.in);
    if (c.want[0] == '\0') {
      EXPECT_FALSE(ip.has_value()) << c.in;
      continue;
    }
    ASSERT_TRUE(ip.has_value()) << c.in;
    EXPECT_EQ(ip->String(), c.want) << c.in;
    EXPECT_EQ(ip->size(), c.size) << c.in;
  }
}

TEST(IPTest, EqualAcrossForms) {
  EXPECT_TRUE(ParseIP("10.0.0.1")->Equal(*ParseIP("::ffff:10.0.0.1")));
  EXPECT_FALSE(ParseIP("10.0.0.1")->Equal(*ParseIP("::a00:1")));
  EXPECT_TRUE(ParseIP("127.0.0.9")->IsLoopback());
  EXPECT_TRUE(ParseIP("::1")->IsLoopback());
  EXPECT_FALSE(ParseIP("::2")->IsLoopback());
}

TEST(IPTest, Networks) {
  struct Case {
    const char* net;
    const char* addr;
    bool in;
  } cases[] = {
      {"10.0.0.0/8", "10.1.2.3", true},
      {"10.0.0.0/8", "::ffff:10.1.2.3", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"10.1.2.3/8", "10.200.0.1", true},  // host bits are masked off
      {"192.168.1.0/25", "192.168.1.127", true},
      {"192.168.1.0/25", "192.168.1.128", false},
      {"fd00::/8", "fd12::1", true},
      {"fd00::/8", "fe80::1", false},
      {"::/0", "10.0.0.1", false},  // IPv6 networks hold no IPv4 address
      {"0.0.0.0/0", "8.8.8.8", true},
  };
  for (const auto& c : cases) {
    auto n = ParseCIDR(c.net);
    ASSERT_TRUE(n.has_value()) << c.net;
    EXPECT_EQ(n->Contains(*ParseIP(c.addr)), c.in) << c.net << " " << c.addr;
  }
  for (const char* bad : {"10.0.0.0", "10.0.0.0/33", "10.0.0.0/", "10.0.0.0/x", "bad/cidr",
                          "::/129", "10.0.0.0/08"}) {
    EXPECT_FALSE(ParseCIDR(bad).has_value()) << bad;
  }
}

TEST(HostPortTest, Split) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
    const char* err;
  } cases[] = {
      {"host:80", "host", "80", nullptr},
      {"[::1]:80", "::1", "80", nullptr},
      {":80", "", "80", nullptr},
      {"host:", "host", "", nullptr},
      {"host", nullptr, nullptr, "address host: missing port in address"},
      {"::1:80", nullptr, nullptr, "address ::1:80: too many colons in address"},
      {"[::1]80", nullptr, nullptr, "address [::1]80: missing port in address"},
      {"[::1", nullptr, nullptr, "address [::1: missing ']' in address"},
      {"a]:80", nullptr, nullptr, "address a]:80: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.in);
    if (c.err != nullptr) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().text(), c.err);
      continue;
    }
    ASSERT_TRUE(r) << c.in << ": " << r.error().text();
    EXPECT_EQ(r->first, c.host);
    EXPECT_EQ(r->second, c.port);
  }
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("h", "80"), "h:80");
  EXPECT_EQ(ParsePort("00080"), 80);
  EXPECT_FALSE(ParsePort("65536"));
  EXPECT_FALSE(ParsePort("+80"));
  EXPECT_FALSE(ParsePort(""));
}

TEST(URLTest, Parse) {
  auto u = ParseURL("SOCKS5://us%40r:p%3Ass@Proxy.Example:1080/x?y=1#f");
  ASSERT_TRUE(u) << u.error().text();
  EXPECT_EQ(u->scheme, "socks5");
  ASSERT_TRUE(u->user.has_value());
  EXPECT_EQ(u->user->username, "us@r");
  EXPECT_EQ(u->user->password, "p:ss");
  EXPECT_EQ(u->host, "Proxy.Example:1080");
  EXPECT_EQ(u->Hostname(), "Proxy.Example");
  EXPECT_EQ(u->Port(), "1080");
  EXPECT_EQ(u->RequestURI(), "/x?y=1");
  EXPECT_EQ(u->Redacted(), "socks5://us%40r:xxxxx@Proxy.Example:1080/x?y=1#f");

  auto v6 = ParseURL("http://[::1]:8080");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->Hostname(), "::1");
  EXPECT_EQ(v6->Port(), "8080");
  EXPECT_EQ(v6->RequestURI(), "/");

  // No scheme: "AUTO" is a path, "host:3128" an opaque URL of scheme "host".
  EXPECT_EQ(ParseURL("AUTO")->scheme, "");
  EXPECT_EQ(ParseURL("localhost:3128")->scheme, "localhost");
}

TEST(URLTest, ErrorsNeverShowThePassword) {
  // Fault guarded: a proxy URL that fails to parse must not carry its
  // password into the fatal log line.
  struct Case {
    const char* in;
    const char* err;
  } cases[] = {
      {"http://user:s3cret@host:port", "parse \"http://user:xxxxx@host:port\": invalid port after host"},
      {"http://user:s3/cret@host", "parse \"http://user:xxxxx@host\": invalid port after host"},
      {"http://us er:s3cret@host", "parse \"http://us er:xxxxx@host\": invalid userinfo"},
      {"http://host:port", "parse \"http://host:port\": invalid port \":port\" after host"},
      {"127.0.0.1:1080", "parse \"127.0.0.1:1080\": first path segment in URL cannot contain colon"},
      {"://x", "parse \"://x\": missing protocol scheme"},
      {"http://h\x01", "parse \"http://h\\x01\": invalid control character in URL"},
      {"http://a b", "parse \"http://a b\": invalid character \" \" in host name"},
      // No scheme, and a "://" after the password.
      {"//user:s3cret@h\x01?next=http://x",
       "parse \"//user:xxxxx@h\\x01?next=http://x\": invalid control character in URL"},
      {"//user:s3cret@host:port/?u=http://x",
       "parse \"//user:xxxxx@host:port/?u=http://x\": invalid port after host"},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.in);
    ASSERT_FALSE(u) << c.in;
    EXPECT_EQ(u.error().text(), c.err);
    EXPECT_EQ(u.error().text().find("s3cret"), std::string::npos);
    EXPECT_EQ(u.error().text().find("cret"), std::string::npos);
  }
}

}  // namespace
}  // namespace xnet::base
