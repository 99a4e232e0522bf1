// mask_test.cc: URL passwords hidden in option values.
#include "config/mask.h"

#include <gtest/gtest.h>

namespace config {
namespace {

TEST(MaskTest, HidesURLPasswords) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"socks5://user:pass@host", "socks5://user:xxxxx@host"},
      {"socks5://user:pass@host:1080/x?y#z", "socks5://user:xxxxx@host:1080/x?y#z"},
      {"http://u:@h", "http://u:xxxxx@h"},
      {"http://u:p@ss@h/", "http://u:xxxxx@h/"},  // the last "@" ends the user part
      {"https://user@host", "https://user@host"},  // no password
      {"https://host:443", "https://host:443"},
      {"http://a:b@h1,http://c:d@h2", "http://a:xxxxx@h1,http://c:xxxxx@h2"},
      {"http://h1,udp://c:d@h2", "http://h1,udp://c:xxxxx@h2"},
      {"x http://a:b@h y", "x http://a:xxxxx@h y"},
      {"://a:b@h", "://a:b@h"},  // no scheme, no URL
      {"user:pass@host", "user:pass@host"},
      {"", ""},
      {"plain text", "plain text"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskURLPasswords(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace config
