// fake_aws_test.cc: the AWS stand-in refuses what the services refuse, so a
// request it accepts is one the real service would take.
#include "testlib/fakeaws/fake_aws.h"

#include <gtest/gtest.h>

#include "aws/client.h"
#include "aws/sigv4.h"

namespace aws {
namespace {

using testlib::fakeaws::Call;
using testlib::fakeaws::FakeAws;
using testlib::fakeaws::kAccessKey;
using testlib::fakeaws::kSecretKey;
using testlib::fakeaws::kRdsNs;
using testlib::fakeaws::QueryOk;
using testlib::fakeservice::Recorded;

// A request as signed with the stand-in's keys; `edit` then spoils it.
Recorded signedRequest(const std::function<void(Recorded&)>& edit = nullptr) {
  Recorded r;
  r.method = "POST";
  r.path = "/";
  r.target = "/";
  r.body = "Action=X&Version=2014-10-31";
  // These three headers are the ones signed, and two edits below search for their names in the
  // resulting SignedHeaders list, so adding or dropping one here breaks those edits.
  r.headers = {{"Host", "127.0.0.1:1"},
               {"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"},
               {"X-Amz-Date", "20240501T100000Z"}};
  // The signing time must be the same instant as X-Amz-Date: 1714557600 is 2024-05-01 10:00:00
  // UTC.
  SignInput in{r.method, r.path, "", r.headers, r.body, "eu-west-1", "rds",
               std::chrono::system_clock::from_time_t(1714557600)};
  r.headers.emplace_back("Authorization",
                         Sign(in, Credentials{kAccessKey, kSecretKey, "", {}, ""}).authorization);
  // The edit runs after signing, so the Authorization value still describes the request as it was
  // before. With the default nullptr the function is empty and the request stays valid.
  if (edit) edit(r);
  return r;
}

void setAuth(Recorded& r, const std::string& v) {
  for (auto& h : r.headers) {
    if (h.first == "Authorization") h.second = v;
  }
}

TEST(FakeAwsSignature, RefusesWhatTheServiceRefuses) {
  // The unedited request has to pass first; otherwise the refusals below would prove nothing about
  // the edits.
  ASSERT_EQ(testlib::fakeaws::SignatureProblem(signedRequest(), kAccessKey, kSecretKey), std::nullopt);
  struct Case {
    const char* name;
    std::function<void(Recorded&)> edit;
  } cases[] = {
      {"a second Host", [](Recorded& r) { r.headers.emplace_back("Host", "127.0.0.1:1"); }},
      {"session token not signed",
       [](Recorded& r) { r.headers.emplace_back("X-Amz-Security-Token", "tok"); }},
      {"x-amz-date not signed",
       [](Recorded& r) {
         std::string a = r.Header("Authorization");
         // The header itself is still sent and only its name leaves the signed list. If the signer
         // ever wrote the list differently, find would give npos and replace would throw
         // std::out_of_range.
         a.replace(a.find("SignedHeaders=content-type;host;x-amz-date"),
                   std::string("SignedHeaders=content-type;host;x-amz-date").size(),
                   "SignedHeaders=content-type;host");
         setAuth(r, a);
       }},
      {"SignedHeaders out of order",
       [](Recorded& r) {
         std::string a = r.Header("Authorization");
         // 17 is the length of "content-type;host" (12 + 1 + 4), so the list becomes
         // host;content-type;x-amz-date: the same names, no longer sorted.
         a.replace(a.find("content-type;host"), 17, "host;content-type");
         setAuth(r, a);
       }},
  };
  for (const auto& c : cases) {
    // Each case signs a fresh request, so edits do not add up.
    EXPECT_NE(testlib::fakeaws::SignatureProblem(signedRequest(c.edit), kAccessKey, kSecretKey),
              std::nullopt)
        << c.name;
  }
}

TEST(FakeAwsForm, ParameterGivenTwiceIsRefused) {
  EXPECT_TRUE(testlib::fakeaws::ParseForm("a=1&b=2").has_value());
  EXPECT_FALSE(testlib::fakeaws::ParseForm("a=1&a=2").has_value());
  // Repeating the same value is refused too: the name counts, not a conflict of values.
  EXPECT_FALSE(testlib::fakeaws::ParseForm("a=1&a=1").has_value());
}

// Only the API version and JSON target of the service pass.
TEST(FakeAwsApi, VersionAndTargetOfTheService) {
  auto aws = FakeAws::Start();
  ASSERT_TRUE(aws.ok());
  (*aws)->OnQuery("rds", "DescribeDBLogFiles", [](const Call&) {
    return QueryOk("DescribeDBLogFiles", "", kRdsNs);
  });
  (*aws)->OnJson("ssm", "GetParameter",
                 [](const Call&) { return testlib::fakeservice::Answer::Json(200, "{}"); });
  Config cfg;
  cfg.region = "eu-west-1";
  cfg.env = Env::Fixed({{"AWS_ENDPOINT_URL", (*aws)->Url()}});
  cfg.credentials = StaticProvider(Credentials{kAccessKey, kSecretKey, "", {}, "static"});
  RetryPolicy once;
  // A single attempt lets an expected refusal come back at once instead of being retried.
  once.max_attempts = 1;
  auto ctx = core::Context::Background();

  Client rds(cfg, services::kRDS);
  rds.SetRetryPolicy(once);
  EXPECT_TRUE(rds.Query(ctx, "DescribeDBLogFiles", {}).ok());
  // The action is the one that just succeeded and its handler is still registered, so the version
  // is what must make this call fail.
  constexpr ServiceInfo kOldRds{"RDS", "rds", "rds", Protocol::kQuery, "2013-01-10", ""};
  Client old(cfg, kOldRds);
  old.SetRetryPolicy(once);
  EXPECT_FALSE(old.Query(ctx, "DescribeDBLogFiles", {}).ok());

  Client ssm(cfg, services::kSSM);
  ssm.SetRetryPolicy(once);
  EXPECT_TRUE(ssm.Json(ctx, "GetParameter", {{"Name", "/x"}}).ok());
  constexpr ServiceInfo kOtherTarget{"SSM", "ssm", "ssm", Protocol::kJson11, "2014-11-06", "AmazonSSMx"};
  Client other(cfg, kOtherTarget);
  other.SetRetryPolicy(once);
  EXPECT_FALSE(other.Json(ctx, "GetParameter", {{"Name", "/x"}}).ok());
  // The two failed calls above must leave this list empty.
  EXPECT_TRUE((*aws)->Refused().empty());
}

}  // namespace
}  // namespace aws
