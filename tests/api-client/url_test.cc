// url_test.cc: query strings, request URL checks and traffic keys.
#include "api-client/url.h"

#include <gtest/gtest.h>

namespace api_client {
namespace {

TEST(UrlTest, QueryStrings) {
  EXPECT_EQ(BuildQueryString(nullptr), "");
  Params empty;
  EXPECT_EQ(BuildQueryString(&empty), "");
  Params p{{"b", "x y"}, {"a", "1"}};
  EXPECT_EQ(BuildQueryString(&p), "?a=1&b=x+y");
  Params odd{{"k&=", "a/b?c#d%e\xc3\xa9~-_."}, {"B", ""}};
  EXPECT_EQ(BuildQueryString(&odd), "?B=&k%26%3D=a%2Fb%3Fc%23d%25e%C3%A9~-_.");
}

TEST(UrlTest, RequestUrls) {
  struct Case {
    std::string in, out;  // out empty: refused
  } cases[] = {
      {"https://h:1/api/v2/hosts/7", "https://h:1/api/v2/hosts/7"},
      {"HTTP://h/a?b=1", "HTTP://h/a?b=1"},
      {"https://h/a b/\"q\"?x=<y>", "https://h/a%20b/%22q%22?x=%3Cy%3E"},
      {"https://h/caf\xc3\xa9", "https://h/caf%C3%A9"},
      {"https://h/a%2Fb", "https://h/a%2Fb"},
      {"https://h/a%zz", ""},
      {"https://h/a%2", ""},
      {"https://h/a\r\nX: y", ""},
      {"https://h/a\x7f", ""},
      {"ftp://h/a", ""},
      {"h/a", ""},
      {"https:///a", ""},
  };
  for (const auto& c : cases) {
    auto r = CheckRequestUrl(c.in);
    if (c.out.empty()) {
      EXPECT_FALSE(r.ok()) << c.in;
    } else {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().text();
      EXPECT_EQ(*r, c.out);
    }
  }
}

// A base URL with a password that the check refuses: the error, which the
// caller logs, used to quote the URL with the password in it.
TEST(UrlTest, RefusedUrlsNameNoPassword) {
  const char* cases[] = {
      "https://svc:s3cret@h/api/v2/a%zz",
      "https://svc:ab%s3cret@h/api/v2/hosts",  // the bad escape inside the password
      "https://svc:s3 cret@h/api/v2/hosts",
      "https://svc:s3cret@h/api/v2/a\r\nX: y",
  };
  for (const char* in : cases) {
    auto r = CheckRequestUrl(in);
    ASSERT_FALSE(r.ok()) << in;
    EXPECT_EQ(r.error().text().find("s3"), std::string::npos) << r.error().text();
    EXPECT_TRUE(r.error().text().starts_with("parse \"https://svc:xxxxx@h/api/v2/")) << r.error().text();
  }
}

TEST(UrlTest, TrafficKeys) {
  struct Case {
    const char* path;
    const char* key;
  } cases[] = {
      {"/hosts/12/tags", "hosts"}, {"/queries/samples", "queries"}, {"/events", "events"},
      {"/hosts?multi=true", "hosts?multi=true"}, {"/ping?auth=1", "ping?auth=1"}, {"/", "_"},
      {"", "_"}, {"//x", "_"}, {"events", "_"}, {"/a/", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrafficKey(c.path), c.key) << c.path;
}

}  // namespace
}  // namespace api_client
