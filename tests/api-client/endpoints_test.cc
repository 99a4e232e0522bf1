// endpoints_test.cc: every endpoint operation as the service receives it, and
// the endpoint-specific rules (credentials, masking, cluster, ping, tokens).
#include "harness.h"

namespace api_client::testing {
namespace {

// Adds nothing to ApiTest, whose svc() and api() give each test the fake service and a client that
// talks to it. The tests queue an answer, make a call, and then look at the reply, the recorded
// requests or the counters. Where a test queues nothing, as in the masking test, the service still
// answers with success.
class EndpointsTest : public ApiTest {};

TEST_F(EndpointsTest, EveryOperationAsReceived) { RunEndpointTable(svc(), api()); }

// Guards the order of the credential check: an empty type must not reach the
// network at all.
TEST_F(EndpointsTest, EmptyHostTypeSendsNothing) {
  auto [creds, reply] = api().Hosts.GetCredentials(7, "");
  ASSERT_FALSE(reply.ok());
  EXPECT_TRUE(reply.error->Is(ErrEmptyHostType()));
  EXPECT_EQ(reply.ErrorText(), "empty host type");
  // There is an error but no response, which is how a caller can tell a refusal before sending
  // from a failure reported by the service.
  EXPECT_FALSE(reply.response.has_value());
  EXPECT_TRUE(api().Hosts.SetCredentials(7, "", {{"a", "b"}}).error->Is(ErrEmptyHostType()));
  // Checked on both sides: the service received nothing, and the client did not count an attempt
  // for either call.
  EXPECT_EQ(svc().RequestCount(), 0u);
  EXPECT_EQ(api().GetStats().requests, 0u);
}

TEST_F(EndpointsTest, CredentialTypeHeaderAndMeta) {
  svc().Enqueue(Answer::Json(200, R"({"host":"db"})").Header("X-Qv-Meta-Credential-Type", "pgsql"));
  auto [creds, reply] = api().Hosts.GetCredentials(7, "pgsql");
  ASSERT_TRUE(reply.ok()) << reply.ErrorText();
  EXPECT_EQ(creds.at("host"), "db");
  EXPECT_EQ(reply.response->Header("X-Qv-Meta-Credential-Type"), "pgsql");
  // Meta() lists only the headers with the X-Qv-Meta- prefix and drops that prefix from the names.
  // The comparison with a whole map also proves that no ordinary header slips in.
  EXPECT_EQ(reply.response->Meta(), (std::map<std::string, std::string>{{"Credential-Type", "pgsql"}}));
}

// Legal but odd credential answers: the map is taken only from a success
// status and a readable object of texts, and no error text quotes a value
// of the answer (it goes into the connect loop's warning).
TEST_F(EndpointsTest, OddCredentialAnswers) {
  const std::string bom = "\xEF\xBB\xBF";
  const std::string deep = std::string(10000, '[') + std::string(10000, ']');
  // 1 << 20 is 1,048,576 characters, so the value must come through whole, without a length limit
  // cutting it.
  const std::string long_pass(1 << 20, 'p');
  struct Case {
    std::string name;
    Answer answer;
    bool ok;
    std::map<std::string, std::string> creds;  // when ok
  };
  // In the accepted cases a null value becomes an empty text and a null document an empty map. One
  // value that is not a text spoils the whole answer, even if "user" beside it is readable. The
  // refused bodies mostly carry "s3cr3t" or 123456789, the marks searched for in the error text
  // below.
  std::vector<Case> cases = {
      {"unknown keys kept, null as empty", Answer::Json(200, R"({"user":"mon","pass":null,"x-new":"1"})"), true,
       {{"user", "mon"}, {"pass", ""}, {"x-new", "1"}}},
      {"repeated key: the last value", Answer::Json(200, R"({"pass":"old","pass":"s3cr3t"})"), true,
       {{"pass", "s3cr3t"}}},
      {"byte order mark", Answer::Json(200, bom + R"({"user":"mon"})"), true, {{"user", "mon"}}},
      {"empty object", Answer::Json(200, "{}"), true, {}},
      {"null", Answer::Json(200, "null"), true, {}},
      {"very long text", Answer::Json(200, R"({"pass":")" + long_pass + R"("})"), true, {{"pass", long_pass}}},
      {"number as a value", Answer::Json(200, R"({"user":"mon","pass":123456789})"), false, {}},
      {"object as a value", Answer::Json(200, R"({"pass":{"s3cr3t":1}})"), false, {}},
      {"array for the object", Answer::Json(200, R"(["mon","s3cr3t"])"), false, {}},
      {"text for the object", Answer::Json(200, R"("s3cr3t")"), false, {}},
      {"unfinished text", Answer::Json(200, R"({"pass":"s3cr3t)"), false, {}},
      {"deep nesting", Answer::Json(200, R"({"pass":)" + deep + "}"), false, {}},
      {"deep nesting after a byte order mark", Answer::Json(200, bom + R"({"pass":)" + deep + "}"), false, {}},
      {"error status, credentials in the body", Answer::Json(500, R"({"user":"mon","pass":"s3cr3t"})"), false, {}},
      {"not found, credentials in the body", Answer::Json(404, R"({"user":"mon","pass":"s3cr3t"})"), false, {}},
  };
  for (auto& c : cases) {
    // Each call uses up one queued answer, so the cases stay in step without a Reset between them.
    svc().Enqueue(c.answer);
    auto [creds, reply] = api().Hosts.GetCredentials(7, "pgsql");
    EXPECT_EQ(reply.ok(), c.ok) << c.name << ": " << reply.ErrorText();
    if (c.ok) {
      EXPECT_EQ(creds, c.creds) << c.name;
      // The leak checks below concern error texts, so accepted cases stop here.
      continue;
    }
    EXPECT_EQ(reply.ErrorText().find("s3cr3t"), std::string::npos) << c.name << ": " << reply.ErrorText();
    EXPECT_EQ(reply.ErrorText().find("123456789"), std::string::npos) << c.name << ": " << reply.ErrorText();
  }
}

// Host records as listed: odd members are read or refused, never followed
// to the end of the stack (a host's tags are free JSON values, copied by
// recursion).
TEST_F(EndpointsTest, OddHostListAnswers) {
  const std::string bom = "\xEF\xBB\xBF";
  // The brackets are balanced, so the document is valid JSON and only its depth of 200,000 can be
  // the reason for the refusal.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  svc().Enqueue(Answer::Json(200, bom + R"({"data":[{"id":"7","tags":[)" + deep + "]}]}"));
  auto listed = api().Hosts.List({});
  ASSERT_FALSE(listed.reply.ok());
  EXPECT_EQ(listed.reply.ErrorText(), "json: exceeded max depth");

  // One answer covers several rules: a null entry still takes a place in the list, a null
  // description reads as empty, and the unknown member "new" is ignored.
  svc().Enqueue(Answer::Json(200, bom + R"({"data":[null,{"id":8,"ID":9,"description":null,"new":[]}]})"));
  listed = api().Hosts.List({});
  ASSERT_TRUE(listed.reply.ok()) << listed.reply.ErrorText();
  ASSERT_EQ(listed.value.size(), 2u);
  EXPECT_EQ(listed.value[0].ID, 0u);  // a null entry: an empty record
  EXPECT_EQ(listed.value[1].ID, 9u);  // keys differing in case: the last one read
  EXPECT_EQ(listed.value[1].Description, "");

  // An id that is no whole number of 64 bits is refused, not rounded.
  for (std::string id : {"7.0", "-7", "18446744073709551616", "\"7\""}) {
    // 7.0 is refused although its value is whole, and 18446744073709551616 is 2^64, one more than
    // the largest id. A number in quotes is refused too.
    svc().Enqueue(Answer::Json(200, R"({"data":[{"id":)" + id + "}]}"));
    EXPECT_FALSE(api().Hosts.List({}).reply.ok()) << id;
  }
}

TEST_F(EndpointsTest, ReportConfigMasksOnlyNonEmptySecrets) {
  ConfigData d;
  // The prefix "secret-" decides, not the sensitive flag: "secret-" itself is masked with the flag
  // false, while "secret" without the hyphen is kept. Empty and absent values stay as they are, so
  // the service can still tell that a secret is not set.
  d.Elems = std::map<std::string, ConfigElem>{
      {"secret-key", {"hunter2", "file", true}}, {"secret-empty", {"", "", false}},
      {"secret-absent", {std::nullopt, "", false}}, {"secret", {"kept", "", false}},
      {"secret-", {"short", "", false}}, {"plain", {"p", "", false}}};
  // Taken before the call, because the masking must happen on a copy; otherwise the caller would
  // go on with "secret" in place of its real value.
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
  // The status is 200, so only the number 1 where a text is required can make this call fail.
  svc().Enqueue(Answer::Json(200, R"({"a":1})"));
  Reply r = api().Agents.ReportConfig(7, "a", ConfigData{});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.ErrorText().find("cannot read number"), std::string::npos) << r.ErrorText();
  svc().Enqueue(Answer::Json(200, R"({"a":"1"})"));
  EXPECT_TRUE(api().Agents.ReportConfig(7, "a", ConfigData{}).ok());
}

// A cluster number is returned only for status 200 with a valid member. In the other cases the
// result is 0, so the -1 of the second answer must not reach the caller, and 201 is refused even
// with a good body.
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
    // Without the Reset, at(0) below would be the first iteration's request instead of the current
    // one.
    svc().Reset();
    svc().Enqueue(c.answer);
    auto [cluster, reply] = api().Hosts.SetCluster(7, "  main  ");
    EXPECT_EQ(cluster, c.cluster);
    std::string want = c.error;
    // The size in the error text is that of the compressed body, which depends on the compressor,
    // so the table holds %d and the recorded size is put in here.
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
  // Create writes the default into the record it is given, so the caller sees the group that was
  // sent. A group already set, as in g, is left alone.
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
  // Ping accepts 200 alone: 204 is an error although it belongs to the success class. The response
  // is kept with the error so that the caller can still read the status.
  svc().Enqueue(Answer::Status(204));
  Reply r = api().Ping.Ping();
  EXPECT_EQ(r.ErrorText(), "HTTP Status Code: 204 No Content");
  ASSERT_TRUE(r.response.has_value());
  EXPECT_EQ(r.StatusCode(), 204);
  svc().Enqueue(Answer::Status(503, "Down For Maintenance"));
  // The service's own reason phrase is quoted, and the size is 0 because a ping has no body.
  EXPECT_EQ(api().Ping.AuthPing().ErrorText(), "HTTP Status Code: 503 Down For Maintenance [sending 0 bytes]");
}

// tok-123 is also the client's bearer token. When the returned hash equals it, the ID must be 0,
// so 3 is refused and 0 accepted; a different hash needs an Env above 0, and a blank hash is
// refused first.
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
  // Only "max-age=" followed by a whole number above zero counts. Anything else, including
  // trailing characters as in "1x", falls back to 86400 seconds, one day.
  for (const char* v : {"max-age=0", "max-age=abc", "", "3600", "max-age=-5", "max-age=", "max-age=1x"}) {
    EXPECT_EQ(WaitExclusionRefresh(v), 86400) << v;
  }
  svc().Enqueue(Answer::Status(500));
  auto out = api().Queries.GetWaitTypeExclusions({"pgsql", "", ""});
  EXPECT_FALSE(out.reply.ok());
  // A failed call gives 0 and not the one-day fallback, which applies to a successful answer
  // without the header, as the last check shows.
  EXPECT_EQ(out.refresh_seconds, 0);
  svc().Enqueue(Answer::Json(200, R"({"data":[]})"));
  EXPECT_EQ(api().Queries.GetWaitTypeExclusions({}).refresh_seconds, 86400);
}

TEST_F(EndpointsTest, SeriesCompressionRoundTrip) {
  // 0.25 has an exact binary form, so the round trip cannot differ through rounding.
  std::vector<HostMetrics> series{{7, std::vector<MetricSeries>{{"m", 1, std::vector<MetricPoint>{{1, 0.25}}}}}};
  auto gz = api().Metrics.GetSeriesCompressed(series);
  ASSERT_TRUE(gz.ok());
  auto back = api().Metrics.UncompressSeries(*gz);
  ASSERT_TRUE(back.ok());
  // The records are compared by their encoded text, which covers every member that is written.
  EXPECT_EQ(*core::record::Encode(*back), *core::record::Encode(series));
  EXPECT_FALSE(api().Metrics.UncompressSeries("not gzip").ok());
  // Both compression helpers work locally, and so does the refusal of bad input.
  EXPECT_EQ(svc().RequestCount(), 0u);
}

}  // namespace
}  // namespace api_client::testing
