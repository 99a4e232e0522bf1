// client_test.cc: endpoints, the Query and JSON 1.1 calls against a fake
// service on loopback, error answers and retries.
#include "aws/client.h"

#include <gtest/gtest.h>

#include <fstream>

#include "aws/endpoint.h"
#include "testlib/fakeservice/fake_service.h"
#include "testlib/tempdir/temp_dir.h"

namespace aws {
namespace {

using testlib::fakeservice::Answer;
using testlib::fakeservice::FakeService;

TEST(Endpoint, Resolution) {
  // The rows fix the order of choice: a variable for the one service beats the general one, which
  // beats the name built from service and region. The general URL loses its trailing slash, and
  // the ignore setting switches it off. A cn- region gets the .com.cn suffix, and with neither a
  // region nor a URL the result is empty.
  struct Case {
    std::map<std::string, std::string> env;
    const ServiceInfo* svc;
    std::string region, want;
  } cases[] = {
      {{}, &services::kSSM, "eu-west-1", "https://ssm.eu-west-1.amazonaws.com"},
      {{}, &services::kCloudWatch, "us-east-1", "https://monitoring.us-east-1.amazonaws.com"},
      {{}, &services::kEC2, "cn-north-1", "https://ec2.cn-north-1.amazonaws.com.cn"},
      {{}, &services::kSSM, "", ""},
      {{{"AWS_ENDPOINT_URL", "http://127.0.0.1:9/"}}, &services::kRDS, "", "http://127.0.0.1:9"},
      {{{"AWS_ENDPOINT_URL", "http://a"}, {"AWS_ENDPOINT_URL_CLOUDWATCH_LOGS", "http://logs"}},
       &services::kLogs, "r", "http://logs"},
      {{{"AWS_ENDPOINT_URL", "http://a"}, {"AWS_ENDPOINT_URL_CLOUDWATCH_LOGS", "http://logs"}},
       &services::kCloudWatch, "r", "http://a"},
      {{{"AWS_ENDPOINT_URL", "http://a"}, {"AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", "true"}},
       &services::kSTS, "us-west-2", "https://sts.us-west-2.amazonaws.com"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResolveEndpoint(Env::Fixed(c.env), *c.svc, c.region), c.want) << c.svc->id;
  }
  // The variable's suffix is CLOUDWATCH_LOGS, not LOGS, so it cannot be derived from the name of
  // the constant.
  EXPECT_EQ(EndpointVariable(services::kLogs), "AWS_ENDPOINT_URL_CLOUDWATCH_LOGS");
  EXPECT_EQ(EndpointVariable(services::kEC2), "AWS_ENDPOINT_URL_EC2");
}

TEST(ErrorBody, Shapes) {
  // The code is cut out of the type: what precedes # and what follows a colon are dropped, so
  // com.amazonaws.ssm#ParameterNotFound gives ParameterNotFound. Both spellings of the message key
  // and of the request id element are accepted, and a body that is not a known shape gives empty
  // fields.
  struct Case {
    std::string body, code, message, request_id;
  } cases[] = {
      {R"({"__type":"com.amazonaws.ssm#ParameterNotFound","message":"gone"})", "ParameterNotFound", "gone", ""},
      {R"({"__type":"ThrottlingException:http://internal","Message":"slow"})", "ThrottlingException", "slow", ""},
      {"<ErrorResponse><Error><Type>Sender</Type><Code>Throttling</Code><Message>Rate exceeded</Message>"
       "</Error><RequestId>r1</RequestId></ErrorResponse>", "Throttling", "Rate exceeded", "r1"},
      {"<Response><Errors><Error><Code>AuthFailure</Code><Message>m</Message></Error></Errors>"
       "<RequestID>r2</RequestID></Response>", "AuthFailure", "m", "r2"},
      {"<html>bad gateway", "", "", ""},
      {"", "", "", ""},
      {"\xff\x00{", "", "", ""},
  };
  for (const auto& c : cases) {
    ApiError e = ParseErrorBody(c.body, 400);
    EXPECT_EQ(e.code, c.code) << c.body;
    EXPECT_EQ(e.message, c.message) << c.body;
    EXPECT_EQ(e.request_id, c.request_id) << c.body;
  }
}

// Gives each test its own service on loopback, together with clients that send to it and retry
// almost at once.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testlib::fakeservice::Options o;
    o.tls = false;
    auto s = FakeService::Start(o);
    ASSERT_TRUE(s.ok());
    svc_ = std::move(*s);
  }
  Config config(std::string region = "us-east-1") {
    Config cfg;
    cfg.region = std::move(region);
    // The general endpoint variable sends any service's calls to the fake one. The region no
    // longer decides the host but is still needed for the signature.
    cfg.env = Env::Fixed({{"AWS_ENDPOINT_URL", "http://" + svc_->HostPort()}});
    cfg.credentials = StaticProvider(Credentials{"AK", "SK", "", {}, "static"});
    return cfg;
  }
  Client client(const ServiceInfo& s, std::string region = "us-east-1") {
    Client c(config(std::move(region)), s);
    // Only the backoff is changed, so the number of attempts stays at the policy's default, on
    // which the Retries test relies when it expects three requests.
    RetryPolicy p;
    p.base_backoff = std::chrono::nanoseconds(1);  // retries without waiting
    c.SetRetryPolicy(p);
    return c;
  }
  std::unique_ptr<FakeService> svc_;
};

// Query: a signed form POST with Action and Version; the XML answer parsed.
TEST_F(ClientTest, QueryCall) {
  // The body is XML although the helper is named for JSON; Query parses it as XML all the same.
  svc_->Enqueue(Answer::Json(200, "<GetCallerIdentityResponse><GetCallerIdentityResult>"
                                  "<Account>123456789012</Account></GetCallerIdentityResult>"
                                  "</GetCallerIdentityResponse>"));
  auto doc = client(services::kSTS).Query(core::Context::Background(), "GetCallerIdentity",
                                          {{"Z", "last"}, {"A b", "x/y"}});
  ASSERT_TRUE(doc.ok()) << doc.error().text();
  EXPECT_STREQ(doc->Root().child("GetCallerIdentityResult").child("Account").text().as_string(),
               "123456789012");
  auto r = svc_->Requests().at(0);
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/");
  // Action and Version are merged with the caller's parameters and the whole is sorted, so Z moves
  // from first to last. A space becomes %20, not +, and a slash becomes %2F.
  EXPECT_EQ(r.body, "A%20b=x%2Fy&Action=GetCallerIdentity&Version=2011-06-15&Z=last");
  EXPECT_EQ(r.Header("Content-Type"), "application/x-www-form-urlencoded; charset=utf-8");
  // This checks the scope of the signature, which names the region and the service, and not the
  // signature itself, which changes with the time.
  EXPECT_NE(r.Header("Authorization").find("/us-east-1/sts/aws4_request"), std::string::npos);
}

TEST_F(ClientTest, JsonCallAndMalformedAnswers) {
  svc_->Enqueue(Answer::Json(200, R"({"Parameter":{"Name":"/x"}})"));
  auto out = client(services::kSSM).Json(core::Context::Background(), "GetParameter", {{"Name", "/x"}});
  ASSERT_TRUE(out.ok()) << out.error().text();
  EXPECT_EQ((*out)["Parameter"]["Name"], "/x");
  auto r = svc_->Requests().at(0);
  EXPECT_EQ(r.Header("X-Amz-Target"), "AmazonSSM.GetParameter");
  EXPECT_EQ(r.body, R"({"Name":"/x"})");

  // A 200 status is not enough: a body that does not parse must be reported as an error, here for
  // JSON and below for XML.
  svc_->Enqueue(Answer::Json(200, "{truncated"));
  EXPECT_FALSE(client(services::kSSM).Json(core::Context::Background(), "GetParameter", {}).ok());
  svc_->Enqueue(Answer::Json(200, "<unclosed>"));
  EXPECT_FALSE(client(services::kEC2).Query(core::Context::Background(), "DescribeInstances", {}).ok());
}

// Throttling and 5xx answers are tried again up to the policy's attempts;
// a client error is not.
TEST_F(ClientTest, Retries) {
  // Each row lists the answers in the order they are served, then the outcome and the number of
  // requests. A 400 is retried when its code says throttling, so the code counts and not just the
  // status. Three 503 answers use up the attempts. In the last row the code comes from a header,
  // cut at the colon. An empty code means it is not checked.
  struct Case {
    std::vector<Answer> answers;
    bool ok;
    size_t requests;
    std::string code;
  } cases[] = {
      {{Answer::Status(500), Answer::Json(200, "{}")}, true, 2, ""},
      {{Answer::Json(400, R"({"__type":"ThrottlingException"})"), Answer::Json(200, "{}")}, true, 2, ""},
      {{Answer::Status(503), Answer::Status(503), Answer::Status(503)}, false, 3, ""},
      {{Answer::Json(400, R"({"__type":"ValidationException","message":"bad"})")}, false, 1,
       "ValidationException"},
      {{Answer::Status(403).Header("X-Amzn-ErrorType", "AccessDeniedException:http://x")}, false, 1,
       "AccessDeniedException"},
  };
  for (const auto& c : cases) {
    // Clears the previous row's requests, so that the count below belongs to this row alone.
    svc_->Reset();
    for (const auto& a : c.answers) svc_->Enqueue(a);
    auto out = client(services::kLogs).Json(core::Context::Background(), "DescribeLogStreams", {});
    EXPECT_EQ(out.ok(), c.ok);
    EXPECT_EQ(svc_->RequestCount(), c.requests);
    if (!c.code.empty()) {
      ASSERT_FALSE(out.ok());
      // The pointer is null when the error holds another type, so the test must stop here before
      // the next line follows it.
      ASSERT_NE(out.error().As<ApiError>(), nullptr);
      EXPECT_EQ(out.error().As<ApiError>()->code, c.code);
      // The error carries the service's code itself too (read before its
      // payload is handed over).
      EXPECT_EQ(out.error().code(), c.code);
    }
  }
}

// Without a region nothing is sent; a region that could change the host
// name is refused.
TEST_F(ClientTest, RegionChecks) {
  Config cfg = config("");
  // Removes the endpoint override that config() set; with no region either, there is no host to
  // call.
  cfg.env = Env::Fixed({});
  auto out = Client(cfg, services::kSSM).Json(core::Context::Background(), "X", {});
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(out.error().Is(ErrNoRegion()));
  // Put into a host name, this region would end the host at the slash and leave .amazonaws.com in
  // the fragment. The endpoint override is still set here, so the refusal comes from checking the
  // region itself.
  out = client(services::kSSM, "evil.example/#").Json(core::Context::Background(), "X", {});
  ASSERT_FALSE(out.ok());
  EXPECT_NE(out.error().text().find("invalid AWS region"), std::string::npos);
  // The second client does point at this service, so a count of zero shows that the region was
  // refused before anything was sent.
  EXPECT_EQ(svc_->RequestCount(), 0u);
}

// Temporary keys in the shared credentials file are renewed there by whoever
// issued them; the chain keeps what it read, as it has no expiry to go by. A
// service that refuses the keys as expired or unknown makes the chain read
// its sources again, so the next call carries the renewed keys instead of
// failing for the rest of the run. Other refusals keep the keys.
TEST_F(ClientTest, KeysRefusedAsExpiredAreReadAgain) {
  // The refusals use the XML or JSON shape of the service in their row. The last two rows are the
  // control: denied access or a bad request says nothing about the age of the keys, so they must
  // not be read again.
  struct Case {
    const ServiceInfo* svc;
    Answer refusal;
    bool read_again;
  } cases[] = {
      {&services::kCloudWatch,
       Answer::Json(403, "<ErrorResponse><Error><Code>ExpiredToken</Code></Error></ErrorResponse>"), true},
      {&services::kRDS,
       Answer::Json(403, "<ErrorResponse><Error><Code>InvalidClientTokenId</Code></Error></ErrorResponse>"),
       true},
      {&services::kLogs, Answer::Json(400, R"({"__type":"ExpiredTokenException"})"), true},
      {&services::kLogs, Answer::Json(400, R"({"__type":"UnrecognizedClientException"})"), true},
      {&services::kEC2,
       Answer::Json(401, "<Response><Errors><Error><Code>AuthFailure</Code></Error></Errors></Response>"),
       true},
      {&services::kLogs, Answer::Json(400, R"({"__type":"AccessDeniedException"})"), false},
      {&services::kLogs, Answer::Json(400, R"({"__type":"ValidationException"})"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refusal.body);
    testlib::TempDir dir("rr-aws-refused");
    const std::string path = dir.Path("credentials");
    // The stream is a temporary, so the file is truncated, written and closed by the end of the
    // statement, before a later call can read it.
    auto write = [&](const std::string& key, const std::string& token) {
      std::ofstream(path) << "[default]\naws_access_key_id = " << key
                          << "\naws_secret_access_key = S\naws_session_token = " << token << "\n";
    };
    write("K1", "T1");
    Config cfg = config();
    cfg.credentials = ChainProvider({SharedFilesProvider(Env::Fixed({{"AWS_SHARED_CREDENTIALS_FILE", path}}))});
    // Both calls must go through this one client, because the keys read for the first call are
    // kept by the provider in its configuration.
    Client cl(cfg, *c.svc);
    RetryPolicy p;
    p.base_backoff = std::chrono::nanoseconds(1);
    cl.SetRetryPolicy(p);

    svc_->Reset();
    svc_->Enqueue(c.refusal);
    // The single queued refusal meets the first call, and this default answers what follows. It
    // has to be JSON for the logs service and XML for the others, or the second call would fail on
    // parsing.
    svc_->SetDefault(Answer::Json(200, c.svc == &services::kLogs ? "{}" : "<R/>"));
    auto call = [&] {
      return c.svc == &services::kLogs ? cl.Json(core::Context::Background(), "GetLogEvents", {}).ok()
                                       : cl.Query(core::Context::Background(), "Describe", {}).ok();
    };
    // The refused call itself fails even when the keys are to be read again. Were it repeated
    // within the call, the default answer would make it succeed.
    EXPECT_FALSE(call());
    write("K2", "T2");  // renewed on disk meanwhile
    EXPECT_TRUE(call());
    // One request for each call: neither the refusal nor the new keys lead to an extra attempt.
    ASSERT_EQ(svc_->RequestCount(), 2u);
    auto r = svc_->Requests().at(1);
    // After ExpiredToken the second request must be signed with K2, but after
    // AccessDeniedException still with K1, although the file already holds K2.
    const std::string key = c.read_again ? "K2" : "K1";
    EXPECT_NE(r.Header("Authorization").find("Credential=" + key + "/"), std::string::npos)
        << r.Header("Authorization");
    // The session token must change together with the key, since a token belongs to the keys it
    // was issued with.
    EXPECT_EQ(r.Header("X-Amz-Security-Token"), c.read_again ? "T2" : "T1");
  }
}

}  // namespace
}  // namespace aws
