// endpoints_test.cc: every endpoint operation as the service receives it, and
// the endpoint-specific rules (credentials, masking, cluster, ping, tokens).
#include "harness.h"

namespace api_client::testing {
namespace {

class EndpointsTest : public ApiTest {};

TEST_F(EndpointsTest, EveryOperationAsReceived) { RunEndpointTable(svc(), api()); }

// Guards the order of the credential check: an empty type must not reach the
// network at all.
TEST_F(EndpointsTest, EmptyHostTypeSendsNothing) {
  auto [creds, reply] = api().Hosts.GetCredentials(7, "");
  ASSERT_FALSE(reply.ok());
  EXPECT_TRUE(reply.error->Is(ErrEmptyHostType()));
  EXPECT_EQ(reply.ErrorText(), "empty host type");
  EXPECT_FALSE(reply.response.has_value());
  EXPECT_TRUE(api().Hosts.SetCredentials(7, "", {{"a", "b"}}).error->Is(ErrEmptyHostType()));
  EXPECT_EQ(svc().RequestCount(), 0u);
  EXPECT_EQ(api().GetStats().requests, 0u);
}

TEST_F(EndpointsTest, CredentialTypeHeaderAndMeta) {
  svc().Enqueue(Answer::Json(200, R"({"host":"db"})").Header("X-Qv-Meta-Credential-Type", "pgsql"));
  auto [creds, reply] = api().Hosts.GetCredentials(7, "pgsql");
  ASSERT_TRUE(reply.ok()) << reply.ErrorText();
  EXPECT_EQ(creds.at("host"), "db");
  EXPECT_EQ(reply.response->Header("X-Qv-Meta-Credential-Type"), "pgsql");
  EXPECT_EQ(reply.response->Meta(), (std::map<std::string, std::string>{{"Credential-Type", "pgsql"}}));
}

TEST_F(EndpointsTest, ReportConfigMasksOnlyNonEmptySecrets) {
  ConfigData d;
  d.Elems = std::map<std::string, ConfigElem>{
      {"secret-key", {"hunter2", "file", true}}, {"secret-empty", {"", "", false}},
      {"secret-absent", {std::nullopt, "", false}}, {"secret", {"kept", "", false}},
      {"secret-", {"short", "", false}}, {"plain", {"p", "", false}}};
  ConfigData original = d;
  ASSERT_TRUE(api().Agents.ReportConfig(7, "ri-rizar-oreruru", d).ok());
  auto reqs = svc().Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body,
            R"({"Elems":{"plain":{"value":"p"},"secret":{"value":"kept"},"secret-":{"value":"secret"},)"
            R"("secret-absent":{"value":null},"secret-empty":{"value":""},)"
            R"("secret-key":{"value":"secret","source":"file","sensitive":true}}})");
  EXPECT_EQ(*core::record::Encode(d), *core::record::Encode(original));  // caller's record unchanged
}

// The answer of the configuration report must be an object of texts; any other
// form fails the call even though the service accepted the report.
TEST_F(EndpointsTest, ReportConfigAnswerMustBeTextMap) {
  svc().Enqueue(Answer::Json(200, R"({"a":1})"));
  Reply r = api().Agents.ReportConfig(7, "a", ConfigData{});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.ErrorText().find("cannot read number"), std::string::npos) << r.ErrorText();
  svc().Enqueue(Answer::Json(200, R"({"a":"1"})"));
  EXPECT_TRUE(api().Agents.ReportConfig(7, "a", ConfigData{}).ok());
}

TEST_F(EndpointsTest, SetClusterOutcomes) {
  struct Case {
    Answer answer;
    int64_t cluster;
    std::string error;
  } cases[] = {
      {Answer::Json(200, R"({"cluster":5})"), 5, ""},
      {Answer::Json(200, R"({"cluster":-1})"), 0, "cluster field invalid or not present"},
      {Answer::Json(200, R"({"other":1})"), 0, "cluster field invalid or not present"},
      {Answer::Json(201, R"({"cluster":5})"), 0, "unexpected http status"},
      {Answer::Json(500, R"({})"), 0, "HTTP Status Code: 500 Internal Server Error [sending %d bytes]"},
  };
  for (const auto& c : cases) {
    svc().Reset();
    svc().Enqueue(c.answer);
    auto [cluster, reply] = api().Hosts.SetCluster(7, "  main  ");
    EXPECT_EQ(cluster, c.cluster);
    std::string want = c.error;
    if (auto at = want.find("%d"); at != std::string::npos) {
      want.replace(at, 2, std::to_string(svc().Requests().at(0).raw_body.size()));
    }
    EXPECT_EQ(reply.ErrorText(), want);
  }
}

TEST_F(EndpointsTest, EventGroupDefaultsToSystemInCallersRecord) {
  Event e;
  e.Type = "Agent Startup";
  ASSERT_TRUE(api().Events.Create(e).ok());
  EXPECT_EQ(e.Group, "system");
  Event g;
  g.Group = "custom";
  ASSERT_TRUE(api().Events.Create(g).ok());
  auto reqs = svc().Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].BodyJson()["group"], "system");
  EXPECT_EQ(reqs[1].BodyJson()["group"], "custom");
}

TEST_F(EndpointsTest, PingStatus) {
  svc().Enqueue(Answer::Status(204));
  Reply r = api().Ping.Ping();
  EXPECT_EQ(r.ErrorText(), "HTTP Status Code: 204 No Content");
  ASSERT_TRUE(r.response.has_value());
  EXPECT_EQ(r.StatusCode(), 204);
  svc().Enqueue(Answer::Status(503, "Down For Maintenance"));
  EXPECT_EQ(api().Ping.AuthPing().ErrorText(), "HTTP Status Code: 503 Down For Maintenance [sending 0 bytes]");
}

TEST_F(EndpointsTest, GetHostIDChecks) {
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {R"({"id":3,"hash":"","env":1})", "invalid API response: blank Hash"},
      {R"({"id":3,"hash":"tok-123","env":1})", "invalid API response: expected ID=0 for invariant token"},
      {R"({"id":0,"hash":"tok-123","env":1})", ""},
      {R"({"id":3,"hash":"h","env":0})", "invalid API response: expected Env>0"},
  };
  for (const auto& c : cases) {
    svc().Enqueue(Answer::Json(200, c.body));
    auto [id, reply] = api().Tokens.GetHostID();
    EXPECT_EQ(reply.ErrorText(), c.error) << c.body;
  }
  svc().Enqueue(Answer::Json(200, R"({"id":3,"hash":"","env":4})"));
  auto [id, reply] = api().Tokens.GetHostID();
  EXPECT_EQ(id.ID, 3);  // returned as read, also with an error
  EXPECT_EQ(id.Env, 4u);
}

TEST_F(EndpointsTest, WaitExclusionRefreshPeriods) {
  EXPECT_EQ(WaitExclusionRefresh("max-age=3600"), 3600);
  for (const char* v : {"max-age=0", "max-age=abc", "", "3600", "max-age=-5", "max-age=", "max-age=1x"}) {
    EXPECT_EQ(WaitExclusionRefresh(v), 86400) << v;
  }
  svc().Enqueue(Answer::Status(500));
  auto out = api().Queries.GetWaitTypeExclusions({"pgsql", "", ""});
  EXPECT_FALSE(out.reply.ok());
  EXPECT_EQ(out.refresh_seconds, 0);
  svc().Enqueue(Answer::Json(200, R"({"data":[]})"));
  EXPECT_EQ(api().Queries.GetWaitTypeExclusions({}).refresh_seconds, 86400);
}

TEST_F(EndpointsTest, SeriesCompressionRoundTrip) {
  std::vector<HostMetrics> series{{7, std::vector<MetricSeries>{{"m", 1, std::vector<MetricPoint>{{1, 0.25}}}}}};
  auto gz = api().Metrics.GetSeriesCompressed(series);
  ASSERT_TRUE(gz.ok());
  auto back = api().Metrics.UncompressSeries(*gz);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*core::record::Encode(*back), *core::record::Encode(series));
  EXPECT_FALSE(api().Metrics.UncompressSeries("not gzip").ok());
  EXPECT_EQ(svc().RequestCount(), 0u);
}

}  // namespace
}  // namespace api_client::testing
