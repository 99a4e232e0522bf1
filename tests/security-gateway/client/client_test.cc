// client_test.cc: the gateway client against a fake gateway on loopback: the
// ping check, the SaveSamples body, read-only mode, statuses and redirects.
#include "security-gateway/client/client.h"

#include <gtest/gtest.h>

#include "api-client/answer.h"
#include "api-client/harness.h"

namespace security_gateway::client {
namespace {

using api_client::testing::Answer;

// The service API client's fake service and trusted transport, with the
// gateway's base URL pointing at the same server.
class GatewayTest : public api_client::testing::ApiTest {
 protected:
  static void SetUpTestSuite() {
    ApiTest::SetUpTestSuite();
    SetBaseUrl("https://" + service_->HostPort());
  }
  static void TearDownTestSuite() {
    SetBaseUrl(std::string(kDefaultBaseUrl));
    ApiTest::TearDownTestSuite();
  }
  void SetUp() override {
    ApiTest::SetUp();
    sg_ = NewClient("");
  }
  Client& sg() { return *sg_; }

  std::shared_ptr<Client> sg_;
};

// Only the exact two characters "OK" under "VAVE" are a live gateway; a
// lenient comparison would let a wrong server take the sample texts.
TEST_F(GatewayTest, PingAcceptsOnlyTheExactAnswer) {
  struct Case {
    std::string body;
    bool ok;
  } cases[] = {
      {R"({"VAVE":"OK"})", true},
      {R"({"VAVE":"OK","x":"y"})", true},
      {R"({"VAVE":"ok"})", false},
      {R"({"VAVE":"OK "})", false},
      {R"({"vave":"OK"})", false},
      {R"({})", false},
  };
  for (const auto& c : cases) {
    svc().Enqueue(Answer::Json(200, c.body));
    auto r = sg().Queries.Ping();
    EXPECT_EQ(r.reply.ok(), c.ok) << c.body;
    if (!c.ok) {
      ASSERT_TRUE(r.reply.error.has_value());
      EXPECT_EQ(r.reply.error->text(), "unexpected ping response payload") << c.body;
      EXPECT_TRUE(r.reply.response.has_value());  // the answer comes back with the error
    }
  }
  auto reqs = svc().Requests();
  ASSERT_EQ(reqs.size(), std::size(cases));
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/v1/queries/ping");
  EXPECT_EQ(reqs[0].Header("Accept"), "application/json");
  // The framework makes the client with an empty token; HTTP drops the
  // trailing blank of "Bearer ".
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer");
  EXPECT_EQ(reqs[0].Header("Cache-Control"), "no-cache, no-store");
  EXPECT_EQ(reqs[0].Header("Pragma"), "no-cache");
  EXPECT_EQ(reqs[0].Header("User-Agent"), "quorvantide-sgclient/v0.1");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
}

// The body is the compacted, gzip-compressed JSON array: the plan written as
// the JSON it holds (not as a quoted string), an empty plan as null, an empty
// gateway id left out; the ids of the answer come back in order.
TEST_F(GatewayTest, SaveSamplesBody) {
  svc().Enqueue(Answer::Json(200, R"({"hashes":["h1","h2"],"known":1,"queued":2,"overload":3})"));
  std::vector<QuerySample> recs(2);
  recs[0].Text = "select 1";
  recs[0].Plan.text = "{ \"Plan\" : { \"Node Type\": \"Result\" },\n \"x\": [1, 2] }";
  recs[1].Text = "select \"q\"";
  recs[1].PlanErrMsg = "no plan";
  recs[1].VaVeID = "v9";
  auto r = sg().Queries.SaveSamples(recs);
  ASSERT_TRUE(r.reply.ok()) << r.reply.ErrorText();
  EXPECT_EQ(r.value.SampleIds, (std::vector<SampleID>{"h1", "h2"}));
  EXPECT_EQ(r.value.Known, 1);
  EXPECT_EQ(r.value.Queued, 2);
  EXPECT_EQ(r.value.Overload, 3);
  auto reqs = svc().Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/v1/queries/samples");
  EXPECT_EQ(reqs[0].Header("Content-Encoding"), "gzip");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].body,
            R"([{"text":"select 1","plan":{"Plan":{"Node Type":"Result"},"x":[1,2]},"planErrMsg":""},)"
            R"({"text":"select \"q\"","plan":null,"planErrMsg":"no plan","vaveId":"v9"}])");
}

// A plan that is not JSON would make the gateway store garbage or refuse the
// whole batch: it fails before anything is sent.
TEST_F(GatewayTest, InvalidPlanIsRefusedBeforeSending) {
  std::vector<QuerySample> recs(1);
  recs[0].Text = "select 1";
  recs[0].Plan.text = "{not json";
  auto r = sg().Queries.SaveSamples(recs);
  ASSERT_FALSE(r.reply.ok());
  EXPECT_FALSE(r.reply.response.has_value());
  EXPECT_EQ(svc().RequestCount(), 0u);
}

// A compression level the compressor refuses fails the call before sending.
TEST_F(GatewayTest, BadCompressionLevelSendsNothing) {
  sg().SetCompressionLevel(42);
  auto r = sg().Queries.SaveSamples({QuerySample{"select 1", {}, "", ""}});
  EXPECT_FALSE(r.reply.ok());
  EXPECT_EQ(svc().RequestCount(), 0u);
  sg().SetCompressionLevel(9);
  svc().Enqueue(Answer::Json(200, R"({"hashes":["a"]})"));
  EXPECT_TRUE(sg().Queries.SaveSamples({QuerySample{"select 1", {}, "", ""}}).reply.ok());
}

// Read-only mode: writes stay in the process; reads still go out.
TEST_F(GatewayTest, ReadOnlySendsNoWrites) {
  sg().SetReadOnly(true);
  std::vector<QuerySample> recs(1);
  recs[0].Text = "select 1";
  auto r = sg().Queries.SaveSamples(recs);
  ASSERT_TRUE(r.reply.ok());
  ASSERT_TRUE(r.reply.response.has_value());
  EXPECT_EQ(r.reply.response->status, "200 OK");
  EXPECT_TRUE(r.value.SampleIds.empty());
  EXPECT_EQ(svc().RequestCount(), 0u);
  svc().Enqueue(Answer::Json(200, R"({"VAVE":"OK"})"));
  EXPECT_TRUE(sg().Queries.Ping().reply.ok());
  svc().Enqueue(Answer::Json(200, R"([])"));
  EXPECT_TRUE(sg().Queries.GetSamples({"a"}).reply.ok());
  EXPECT_EQ(svc().RequestCount(), 2u);
}

// GetSamples joins the ids unescaped; GetSample gives none, one, or an error
// for more than one.
TEST_F(GatewayTest, GetSampleCounts) {
  svc().Enqueue(Answer::Json(200, R"([{"text":"a","plan":{"p":1},"planErrMsg":"","vaveId":"x"}])"));
  auto many = sg().Queries.GetSamples({"x", "y"});
  ASSERT_TRUE(many.reply.ok()) << many.reply.ErrorText();
  ASSERT_EQ(many.value.size(), 1u);
  EXPECT_EQ(many.value[0].Plan.text, R"({"p":1})");
  EXPECT_EQ(svc().Requests().back().target, "/v1/queries/samples/x,y");

  struct Case {
    std::string body;
    size_t count;
    std::string error;
  } cases[] = {
      {"[]", 0, ""},
      {R"([{"text":"a"}])", 1, ""},
      {R"([{"text":"a"},{"text":"b"}])", 0, "expected 1 sample and got 2"},
  };
  for (const auto& c : cases) {
    svc().Enqueue(Answer::Json(200, c.body));
    auto one = sg().Queries.GetSample("x");
    EXPECT_EQ(one.reply.ErrorText(), c.error) << c.body;
    EXPECT_EQ(one.value.has_value(), c.count == 1) << c.body;
  }
}

// A 404 is an error with its status line; its JSON body is still decoded and
// a decoding error does not replace the status error.
TEST_F(GatewayTest, StatusErrors) {
  svc().Enqueue(Answer::Json(404, R"([{"text":"kept"}])"));
  auto r = sg().Queries.GetSamples({"a"});
  EXPECT_EQ(r.reply.ErrorText(), "HTTP Status Code: 404 Not Found");
  ASSERT_EQ(r.value.size(), 1u);
  EXPECT_EQ(r.value[0].Text, "kept");
  svc().Enqueue(Answer::Json(500, "{not json"));
  r = sg().Queries.GetSamples({"a"});
  EXPECT_EQ(r.reply.ErrorText(), "HTTP Status Code: 500 Internal Server Error");
  // A promised body that never comes is a decoding error.
  Answer empty = Answer::Json(200, "");
  empty.declared_length = 5;
  svc().Enqueue(empty);
  EXPECT_FALSE(sg().Queries.GetSamples({"a"}).reply.ok());
}

// The gateway must not be able to send the texts elsewhere.
TEST_F(GatewayTest, RedirectIsRefused) {
  svc().Enqueue(Answer::Status(302).Header("Location", "https://127.0.0.1:1/elsewhere"));
  auto r = sg().Queries.Ping();
  ASSERT_FALSE(r.reply.ok());
  EXPECT_NE(r.reply.ErrorText().find("sg-client does not follow HTTP redirects"), std::string::npos)
      << r.reply.ErrorText();
  EXPECT_EQ(svc().RequestCount(), 1u);
}

// The shared last step of both clients: an answer body nobody asked for is
// read to its end and reported once, with its length and its first 50 bytes,
// control bytes as dots; without a logger nothing is reported.
TEST_F(GatewayTest, UnexpectedPayloadIsReported) {
  std::string body = "line1\nline2\t" + std::string(60, 'x');
  for (bool with_log : {true, false}) {
    svc().Enqueue(Answer::Json(200, body));
    auto req = xnet::NewRequest(core::Context::Background(), "GET", "https://" + svc().HostPort() + "/x");
    ASSERT_TRUE(req.ok());
    auto resp = xnet::DefaultClient().Do(std::move(*req));
    ASSERT_TRUE(resp.ok()) << resp.error().text();
    api_client::testing::RecordingLogger log;
    api_client::DrainAnswer(**resp, "GET", "/x", with_log ? &log : nullptr);
    (*resp)->Close();
    if (with_log) {
      ASSERT_EQ(log.lines().size(), 1u);
      EXPECT_EQ(log.lines()[0],
                "GET /x unexpected payload[72] \"line1.line2." + std::string(38, 'x') + "\"");
    } else {
      EXPECT_TRUE(log.lines().empty());
    }
  }
}

}  // namespace
}  // namespace security_gateway::client
