// addr_test.cc: the address, address-and-port and binding parsers.
#include "xnet/addr.h"

#include <gtest/gtest.h>

namespace xnet {
namespace {

TEST(AddrTest, GetIP) {
  struct Case {
    const char* in;
    const char* want;  // "" for none
    size_t size;
  } cases[] = {
      {"10.0.0.1", "10.0.0.1", 4},
      {"::ffff:10.0.0.1", "10.0.0.1", 4},  // mapped: 4-byte form
      {"[::1]", "::1", 16},
      {"[10.0.0.1]", "10.0.0.1", 4},
      {"FE80::0:1", "fe80::1", 16},
      {"[::1", "", 0},
      {"::1]", "", 0},
      {"1", "", 0},
      {"", "", 0},
      {"localhost", "", 0},
  };
  for (const auto& c : cases) {
    auto ip = GetIP(c.in);
    EXPECT_EQ(GetIPStr(c.in), c.want) << c.in;
    EXPECT_EQ(ip ? ip->size() : 0, c.size) << c.in;
  }
}

TEST(AddrTest, IPAndPortAndBind) {
  struct Case {
    const char* in;
    const char* ip;  // GetIPandPortStr's address, "" when it fails
    int port;
    const char* bind;  // GetBindStr
  } cases[] = {
      {"10.0.0.1:5432", "10.0.0.1", 5432, "10.0.0.1:5432"},
      {"[::1]:5432", "::1", 5432, "[::1]:5432"},
      {"[::ffff:10.0.0.1]:80", "10.0.0.1", 80, "10.0.0.1:80"},
      {"fe80::1:5432", "fe80::1", 5432, "[fe80::1]:5432"},  // last group is the port
      {"2001:db8::1:2", "2001:db8::1", 2, "[2001:db8::1]:2"},
      {"2001:db8::1", "", 0, ""},  // "2001:db8:" is no address
      {"0:5432", "", 0, "[::]:5432"},
      {"0:1", "", 0, "[::]:1"},
      {"0.0.0.0:0", "0.0.0.0", 0, "0.0.0.0:0"},
      {"127.0.0.1:65535", "127.0.0.1", 65535, "127.0.0.1:65535"},
      {"127.0.0.1:65536", "", 0, ""},
      {"127.0.0.1:", "", 0, ""},
      {"127.0.0.1:x", "", 0, ""},
      {"1.2.3:80", "", 0, ""},  // first part shorter than 7 characters
      {"localhost:5432", "", 0, ""},
      {"[::1]5432", "", 0, ""},
      {"[::1]:", "", 0, ""},
      {"[]:80", "", 0, ""},
      {"[x]:80", "", 0, ""},
      {":80", "", 0, ""},
      {"::1", "", 0, ""},
  };
  for (const auto& c : cases) {
    auto [ip, port] = GetIPandPortStr(c.in);
    EXPECT_EQ(ip, c.ip) << c.in;
    EXPECT_EQ(port, c.port) << c.in;
    EXPECT_EQ(GetBindStr(c.in), c.bind) << c.in;
  }
}

TEST(AddrTest, SplitHostAndPort) {
  struct Case {
    const char* in;
    const char* host;
    int port;
  } cases[] = {
      {"localhost:5432", "localhost", 5432},
      {"[::1]:5432", "::1", 5432},
      {"db.example.com:0", "db.example.com", 0},
      {"host:", "", 0},
      {":5432", "", 0},
      {"host name:5432", "", 0},
      {"a,b:5432", "", 0},
      {"u@host:5432", "", 0},
      {"host!:5432", "", 0},
      {"host:70000", "", 0},
      {"[[h]:1", "", 0},
      {"[]:1", "", 0},
      {"host", "", 0},
  };
  for (const auto& c : cases) {
    auto [host, port] = SplitHostAndPort(c.in);
    EXPECT_EQ(host, c.host) << c.in;
    EXPECT_EQ(port, c.port) << c.in;
  }
}

TEST(AddrTest, GetOrResolveBindStr) {
  EXPECT_EQ(GetOrResolveBindStr("0:5432"), std::vector<std::string>{"[::]:5432"});
  EXPECT_EQ(GetBindStr("localhost:5432"), "");
  auto resolved = GetOrResolveBindStr("localhost:5432");
  ASSERT_TRUE(resolved.has_value());
  ASSERT_FALSE(resolved->empty());
  for (const auto& b : *resolved) {
    EXPECT_TRUE(b == "127.0.0.1:5432" || b == "[::1]:5432") << b;
  }
  // A label over 63 bytes fails in the resolver itself: no query leaves the host.
  EXPECT_FALSE(GetOrResolveBindStr(std::string(64, 'x') + ".invalid:5432").has_value());
  EXPECT_FALSE(GetOrResolveBindStr("bad host:5432").has_value());
}

}  // namespace
}  // namespace xnet
