// sigv4_test.cc: Signature V4 against the published test-suite vectors and
// against an independent signer (npm aws4, a manual check) on a table of requests.
#include "aws/sigv4.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/hash.h"
#include "core/json.h"
#include "testlib/run/run.h"

namespace aws {
namespace {

const Credentials kExample{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "", {}, ""};

core::WallTime at(std::string_view amz) {
  std::tm tm{};
  std::string s(amz);
  std::sscanf(s.c_str(), "%4d%2d%2dT%2d%2d%2dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
              &tm.tm_min, &tm.tm_sec);
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

TEST(SigV4, SigningKeyVectors) {
  EXPECT_EQ(core::HexEncode(SigningKey(kExample.secret_access_key, "20120215", "us-east-1", "iam")),
            "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d");
  EXPECT_EQ(core::HexEncode(SigningKey(kExample.secret_access_key, "20150830", "us-east-1", "iam")),
            "c4afb1cc5771d871763a393e44b703571b55cc28424d1a5e86da6ed3c154a4b9");
}

// Cases of the public SigV4 test suite (credentials AKIDEXAMPLE, region
// us-east-1, service "service", 2015-08-30 12:36:00 UTC) and of the IAM
// example of the signing documentation.
TEST(SigV4, TestSuiteVectors) {
  struct Case {
    std::string name, method, path, query, service;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body, signed_headers, signature;
  } cases[] = {
      {"get-vanilla", "GET", "/", "", "service",
       {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}}, "",
       "host;x-amz-date", "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"post-vanilla", "POST", "/", "", "service",
       {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}}, "",
       "host;x-amz-date", "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
      {"get-vanilla-query-order-key-case", "GET", "/", "Param2=value2&Param1=value1", "service",
       {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}}, "",
       "host;x-amz-date", "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
      {"get-vanilla-empty-query-key", "GET", "/", "Param1=value1", "service",
       {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}}, "",
       "host;x-amz-date", "a67d582fa61cc504c4bae71f336f98b97f1ea3c7a6bfe1b6e45aec72011b9aeb"},
      {"post-x-www-form-urlencoded", "POST", "/", "", "service",
       {{"Content-Type", "application/x-www-form-urlencoded"},
        {"Host", "example.amazonaws.com"},
        {"X-Amz-Date", "20150830T123600Z"}},
       "Param1=value1", "content-type;host;x-amz-date",
       "ff11897932ad3f4e8b18135d722051e5ac45fc38421b1da7b9d196a0fe09473a"},
      {"iam-list-users", "GET", "/", "Action=ListUsers&Version=2010-05-08", "iam",
       {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"},
        {"Host", "iam.amazonaws.com"},
        {"X-Amz-Date", "20150830T123600Z"}},
       "", "content-type;host;x-amz-date",
       "5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7"},
  };
  for (const auto& c : cases) {
    SignInput in{c.method, c.path, c.query, c.headers, c.body, "us-east-1", c.service,
                 at("20150830T123600Z")};
    Signature s = Sign(in, kExample);
    EXPECT_EQ(s.signature, c.signature) << c.name << "\n" << s.canonical_request;
    EXPECT_EQ(s.signed_headers, c.signed_headers) << c.name;
    EXPECT_EQ(s.authorization,
              "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/" + c.service +
                  "/aws4_request, SignedHeaders=" + c.signed_headers + ", Signature=" + c.signature)
        << c.name;
  }
}

// Paths and queries as the canonical request writes them: dot segments and
// repeated slashes removed, escapes encoded again, query pairs decoded,
// re-encoded and sorted by name then value.
TEST(SigV4, CanonicalPathAndQuery) {
  struct Case {
    std::string path, query, want_path, want_query;
  } cases[] = {
      {"", "", "/", ""},
      {"/a/./b/../c", "", "/a/c", ""},
      {"//a//b/", "", "/a/b/", ""},
      {"/a%20b/c", "", "/a%2520b/c", ""},
      {"/", "b=2&a=1&a=0", "/", "a=0&a=1&b=2"},
      {"/", "x=a+b&y=a%20b&z=%7E", "/", "x=a%20b&y=a%20b&z=~"},
      {"/", "flag&=v", "/", "flag="},
  };
  for (const auto& c : cases) {
    SignInput in{"GET", c.path, c.query, {{"Host", "h"}}, "", "r", "s", at("20200101T000000Z")};
    std::string cr = Sign(in, kExample).canonical_request;
    std::istringstream lines(cr);
    std::string method, path, query;
    std::getline(lines, method);
    std::getline(lines, path);
    std::getline(lines, query);
    EXPECT_EQ(path, c.want_path) << c.path;
    EXPECT_EQ(query, c.want_query) << c.query;
  }
}

// SignRequest sets Host (with a non-default port), X-Amz-Date and the
// session token, and leaves the headers that the transport may change out
// of the signature.
TEST(SigV4, SignRequestHeaders) {
  auto req = xnet::NewRequest(core::Context::Background(), "POST", "http://127.0.0.1:8123/");
  ASSERT_TRUE(req.ok());
  req->header.Set("Content-Type", "application/x-amz-json-1.1");
  req->header.Set("User-Agent", "x");
  Credentials c = kExample;
  c.session_token = "tok";
  SignRequest(*req, "{}", c, "us-east-1", "ssm", at("20240102T030405Z"));
  EXPECT_EQ(req->header.Get("Host"), "127.0.0.1:8123");
  EXPECT_EQ(req->header.Get("X-Amz-Date"), "20240102T030405Z");
  EXPECT_EQ(req->header.Get("X-Amz-Security-Token"), "tok");
  std::string auth = req->header.Get("Authorization");
  EXPECT_NE(auth.find("Credential=AKIDEXAMPLE/20240102/us-east-1/ssm/aws4_request, "
                      "SignedHeaders=content-type;host;x-amz-date;x-amz-security-token, "),
            std::string::npos)
      << auth;
  auto https = xnet::NewRequest(core::Context::Background(), "GET", "https://ssm.example:443/");
  SignRequest(*https, "", kExample, "us-east-1", "ssm", at("20240102T030405Z"));
  EXPECT_EQ(https->header.Get("Host"), "ssm.example");
  EXPECT_FALSE(https->header.Has("X-Amz-Security-Token"));
}

// --- The independent signer ------------------------------------------------

// Runs a shell command, feeding `input`, and returns its standard output.
std::optional<std::string> run(const std::string& cmd, const std::string& input) {
  char in_path[] = "/tmp/rr-aws4-in-XXXXXX";
  int fd = mkstemp(in_path);
  if (fd < 0) return std::nullopt;
  (void)!write(fd, input.data(), input.size());
  close(fd);
  auto rr = testlib::Run({"/bin/sh", "-c", cmd + " < " + in_path});
  std::remove(in_path);
  if (rr.status != 0) return std::nullopt;
  return rr.out;
}

// The npm signer, installed by hand for the manual cross-check (tests never
// fetch anything: they stay on loopback).
std::optional<std::string> aws4Dir(std::string* why) {
  std::string dir = RR_NPM_DIR;
  if (!std::ifstream(dir + "/node_modules/aws4/aws4.js")) {
    *why = "aws4 is not installed in " + dir;
    return std::nullopt;
  }
  return dir;
}

// A manual cross-check, not run by default (the set-up installs no node or
// npm; the published test-suite vectors above are the check every run makes):
// the same requests signed by both, method, path, query, headers, body and
// session token varying; both must produce the same Authorization header.
// Run with --gtest_also_run_disabled_tests where aws4 is installed in
// ~/.cache/rr-deps/npm (npm install --prefix ~/.cache/rr-deps/npm aws4).
TEST(SigV4, DISABLED_AgreesWithNpmAws4) {
  if (std::system("command -v node >/dev/null 2>&1") != 0) GTEST_SKIP() << "node not installed";
  std::string why;
  auto dir = aws4Dir(&why);
  ASSERT_TRUE(dir.has_value()) << why;
  struct Case {
    std::string method, path, query, service, region, body, token;
    std::vector<std::pair<std::string, std::string>> headers;
  } cases[] = {
      {"GET", "/", "", "ec2", "us-east-1", "", "", {}},
      {"POST", "/", "", "ssm", "eu-west-1", R"({"Path":"/p1/","WithDecryption":true})", "",
       {{"Content-Type", "application/x-amz-json-1.1"}, {"X-Amz-Target", "AmazonSSM.GetParametersByPath"}}},
      {"POST", "/", "", "monitoring", "ap-southeast-2",
       "Action=GetMetricStatistics&Version=2010-08-01", "FQoGZXIvYXdzEJr//////////wEaD",
       {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}}},
      {"GET", "/a/b%20c/./d/../e", "Z=1&a=%20x&b=y+z&a=2", "rds", "us-west-2", "", "tok/en+=",
       {{"X-Custom", "  several   blanks  here "}}},
      {"PUT", "/path/with%2Fescape/", "list", "logs", "cn-north-1", "body\nwith\nlines", "",
       {{"Content-Type", "text/plain"}, {"X-Amz-Meta-One", "1"}}},
      {"GET", "/", "Action=DescribeInstances&Filter.1.Name=tag%3AName&Filter.1.Value.1=web%2A",
       "ec2", "us-east-1", "", "session", {}},
  };
  core::Json list = core::Json::array();
  for (const auto& c : cases) {
    core::Json h = core::Json::object();
    for (const auto& [k, v] : c.headers) h[k] = v;
    h["X-Amz-Date"] = "20240301T101112Z";
    h["Host"] = "svc.example.com";
    list.push_back({{"host", "svc.example.com"},
                    {"method", c.method},
                    {"path", c.query.empty() ? c.path : c.path + "?" + c.query},
                    {"service", c.service},
                    {"region", c.region},
                    {"headers", h},
                    {"body", c.body},
                    {"key", kExample.access_key_id},
                    {"secret", kExample.secret_access_key},
                    {"token", c.token}});
  }
  auto out = run("NODE_PATH='" + *dir + "/node_modules' node '" RR_AWS4_SCRIPT "'",
                 core::DumpJson(list));
  ASSERT_TRUE(out.has_value()) << "aws4_sign.js failed";
  auto signed_list = core::ParseJson(*out);
  ASSERT_TRUE(signed_list.ok());
  ASSERT_EQ(signed_list->size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const core::Json& theirs = (*signed_list)[i];
    // Sign exactly the headers aws4 ended up with (it adds Content-Length and
    // the token header itself), except those it leaves unsigned.
    SignInput in{c.method, c.path, c.query, {}, c.body, c.region, c.service,
                 at("20240301T101112Z")};
    for (const auto& [k, v] : theirs.items()) {
      if (k == "Authorization") continue;
      in.headers.emplace_back(k, v.is_string() ? v.get<std::string>() : v.dump());
    }
    Credentials creds = kExample;
    creds.session_token = c.token;
    EXPECT_EQ(Sign(in, creds).authorization, theirs.value("Authorization", ""))
        << c.method << " " << c.path << "?" << c.query << "\n"
        << Sign(in, creds).canonical_request;
  }
}

}  // namespace
}  // namespace aws
