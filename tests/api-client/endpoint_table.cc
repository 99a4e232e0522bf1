// endpoint_table.cc: every endpoint operation the client offers, called once
// against the fake service, with what the service must have received.
#include <functional>

#include "harness.h"

namespace api_client::testing {
namespace {

// The path prefix in rows() spells this same name out, so the two must change together or the rows
// that pass kAgent will no longer match their targets.
constexpr std::string_view kAgent = "ri-rizar-oreruru";

// One call and the request it must produce. RunEndpointTable queues answer, runs call and compares
// the recorded request with the remaining members, so the defaults describe a plain request
// without a body and a row states only where it differs.
struct Row {
  std::string name;
  std::function<Reply(Client&)> call;
  std::string method;
  std::string target;  // after /api/v2
  std::string content_type = "application/json";
  std::string content_encoding;     // empty: no such header
  // No value and an empty string are different expectations: without a value the runner demands
  // zero raw bytes and no chunking, while a value is compared with the decoded body and, unless
  // chunked, also requires a matching Content-Length.
  std::optional<std::string> body;  // decompressed; none: no body at all
  std::string key;                  // traffic key of the body bytes; empty: none counted
  bool chunked = false;
  std::string accept = "application/json";
  Answer answer = Answer::Status(200);
};

// Feeds a string to the calls that upload from a Source. It owns its copy of the text, so a
// temporary may be passed in, and it can be read through only once because pos_ never goes back.
// With "line one\n" (9 bytes) and n = 4 the reads return 4, 4, 1 and then 0 at the end.
class StringSrc : public Source {
 public:
  explicit StringSrc(std::string s) : s_(std::move(s)) {}
  core::Result<size_t> Read(char* buf, size_t n) override {
    // pos_ grows by k alone and k is at most what is left, so pos_ never passes s_.size() and this
    // unsigned subtraction cannot wrap.
    size_t k = std::min(n, s_.size() - pos_);
    std::copy_n(s_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }

 private:
  std::string s_;
  size_t pos_ = 0;
};

// Builds the table in the order in which the runner calls it. The calls capture nothing, so the
// rows stay valid after the locals and helper lambdas here are gone; a call that captured one of
// them by reference would dangle.
std::vector<Row> rows() {
  const std::string a = "/hosts/7/agents/ri-rizar-oreruru";
  // What an Agent with only its name set looks like on the wire: zero, false and empty members are
  // written too. Bodies are compared as text, so the member order here matters as much as the
  // values.
  const std::string kAgentJson =
      R"({"agent":"x","osHost":0,"targetHost":0,"version":"","currentVersion":"","cdnPath":"",)"
      R"("checksum":"","checksumSha256":"","autoUpgrade":false,"isSupervisor":false,"running":false,)"
      R"("enabled":false,"active":false,"needsRestart":false,"commandsPending":0,"status":"",)"
      R"("lastSuccessTs":0,"lastErrorTs":0,"lastErrorDesc":"","lastErrorEvent":"","lastSeen":0})";
  std::vector<Row> t;
  // For rows whose body travels compressed: body is given as readable text, because the runner
  // compares it after decompression, while key names the counter that the compressed bytes are
  // added to.
  auto json = [](std::string method, std::string target, std::string body, std::string key) {
    Row r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.content_encoding = "gzip";
    r.body = std::move(body);
    r.key = std::move(key);
    return r;
  };
  // For requests without a body. As body and key stay unset, the runner also checks that no byte
  // was sent and that the byte total did not move.
  auto bare = [](std::string method, std::string target) {
    Row r;
    r.method = std::move(method);
    r.target = std::move(target);
    return r;
  };
  // Fills in the name and call of a row made by json or bare and appends it. The row is taken by
  // value, so a block can adjust its own r first and then pass it on.
  auto add = [&](std::string name, Row r, std::function<Reply(Client&)> call) {
    r.name = std::move(name);
    r.call = std::move(call);
    t.push_back(std::move(r));
  };

  // Agents.
  add("CheckIn",
      json("POST", a + "/checkin",
           R"({"pid":1,"version":"v","started":2,"sha":"s","ts":3,"tasks":[{"name":"t","status":"OK","event":"","ts":3}]})",
           "hosts"),
      [](Client& c) {
        // The values are positional and follow the member order of AgentStatus. The numbers 1, 2
        // and 3 differ so that a swap of pid, started and ts would show in the body.
        AgentStatus s{1, "v", 2, "s", 3, std::vector<AgentTaskStatus>{{"t", "OK", "", 3}}};
        return c.Agents.CheckIn(7, kAgent, s);
      });
  add("PublishFeatures",
      json("POST", a + "/features",
           R"([{"name":"Query Samples","description":"Query samples","state":"Enabled","severity":"","extra":"","attributes":{"default":"enabled"},"ts":5}])",
           "hosts"),
      [](Client& c) {
        AgentFeature f{"Query Samples", "Query samples", "Enabled", "", "",
                       std::map<std::string, std::string>{{"default", "enabled"}}, 5};
        return c.Agents.PublishFeatures(7, kAgent, {f});
      });
  {
    // This GET carries a compressed "{}" as its body, and those bytes count under "hosts"; compare
    // ListCommands, which sends none.
    Row r = json("GET", a + "/config", "{}", "hosts");
    r.answer = Answer::Json(200, R"({"interval":"1s"})");
    add("Agents.GetConfig", r, [](Client& c) {
      auto [cfg, reply] = c.Agents.GetConfig(7, kAgent);
      // Checks made inside a call run under the runner's SCOPED_TRACE, so a failure here is
      // reported with the row's name.
      EXPECT_EQ(cfg, (TextMap{{"interval", "1s"}}));
      return reply;
    });
  }
  add("ReportConfig",
      json("PUT", a + "/config/current?version=1",
           R"({"Elems":{"secret-key":{"value":"secret","sensitive":true},"x":{"value":"1","source":"flag"}}})",
           "hosts"),
      [](Client& c) {
        // The value "hunter2" must arrive as "secret", while the ordinary element keeps its "1".
        // The expected body also shows that an empty source and a false sensitive flag are left
        // out, and that elements follow the key order of the std::map.
        ConfigData d;
        d.Elems = std::map<std::string, ConfigElem>{{"secret-key", {"hunter2", "", true}},
                                                    {"x", {"1", "flag", false}}};
        return c.Agents.ReportConfig(7, kAgent, d);
      });
  // The profile is sent as a JSON string in base64: the bytes 01 02 ff split into the 6-bit groups
  // 0, 16, 11 and 63, which are the letters "AQL/".
  add("SendProfile", json("POST", a + "/profiles/heap", R"("AQL/")", "hosts"),
      [](Client& c) { return c.Agents.SendProfile(7, kAgent, "heap", std::string("\x01\x02\xff", 3)); });
  // Covers query escaping: in "a b/c" the space becomes "+" and the slash "%2F".
  add("Agents.List", bare("GET", "/hosts/7/agents?binSet=a+b%2Fc"),
      [](Client& c) { return c.Agents.List(7, "a b/c").reply; });
  add("Agents.Put", json("PUT", "/hosts/7/agents", "[" + kAgentJson + "]", "hosts"), [](Client& c) {
    Agent ag;
    ag.AgentName = "x";
    return c.Agents.Put(7, {ag}).reply;
  });
  add("ListCommands", bare("GET", a + "/commands"),
      [](Client& c) { return c.Agents.ListCommands(7, kAgent).reply; });
  add("UpdateCommand", json("PUT", a + "/commands/9", R"({"id":9,"command":"restart","result":""})", "hosts"),
      [](Client& c) { return c.Agents.UpdateCommand(7, kAgent, Command{9, "restart", ""}); });
  add("Agents.SetConfig", json("PUT", a + "/config", R"({"k":"v"})", "hosts"),
      [](Client& c) { return c.Agents.SetConfig(7, kAgent, {{"k", "v"}}).reply; });
  add("GetCurrentConfig", json("GET", a + "/config/current", "{}", "hosts"),
      [](Client& c) { return c.Agents.GetCurrentConfig(7, kAgent).reply; });
  {
    // Although the log comes from a Source, the row leaves chunked false, so the request must
    // carry a Content-Length and its compressed bytes must be counted. SetStorageValue below also
    // sends a Source but expects the opposite.
    Row r = json("POST", a + "/log?id=3", "line one\n", "hosts");
    r.content_type = "text/plain";
    add("SendLog", r, [](Client& c) {
      return c.Agents.SendLog(7, kAgent, 3, std::make_unique<StringSrc>("line one\n"));
    });
  }
  {
    Row r = bare("GET", a + "/storage/key1");
    r.accept = "application/octet-stream";
    Answer ans = Answer::Status(200);
    // The explicit length is needed because the value starts with a zero byte; built from the bare
    // literal, the string would be empty and the row would prove nothing about binary values.
    ans.body = std::string("\x00\x01v", 3);
    r.answer = ans;
    add("GetStorageValue", r, [](Client& c) {
      auto [value, reply] = c.Agents.GetStorageValue(7, kAgent, "key1");
      EXPECT_EQ(value, std::string("\x00\x01v", 3));
      return reply;
    });
  }
  {
    // Starts from bare because the value goes out uncompressed, then adds the body that bare
    // leaves out. The 60 passed to the call becomes expires=60.
    Row r = bare("PUT", a + "/storage/key1?expires=60");
    r.content_type = "application/octet-stream";
    // Length 4 keeps the trailing zero byte, so a client that treated the value as a C string
    // would be caught here.
    r.body = std::string("raw\x00", 4);
    r.chunked = true;  // sent as read, of unknown length: not counted
    add("SetStorageValue", r, [](Client& c) {
      return c.Agents.SetStorageValue(7, kAgent, "key1",
                                      std::make_unique<StringSrc>(std::string("raw\x00", 4)), 60);
    });
  }
  add("DeleteStorageValue", bare("DELETE", a + "/storage/key1"),
      [](Client& c) { return c.Agents.DeleteStorageValue(7, kAgent, "key1"); });

  // Hosts.
  {
    Row r = json("GET", "/hosts?id=8", "{}", "hosts");
    r.answer = Answer::Json(200, R"({"data":[{"id":8,"description":"primary"}]})");
    add("Hosts.List", r, [](Client& c) {
      // Two filters set the same key, and the target holds only id=8: the later filter replaces
      // the earlier one instead of adding a second parameter.
      auto [hosts, reply] = c.Hosts.List({{{"id", "7"}}, {{"id", "8"}}});
      EXPECT_EQ(hosts.size(), 1u);
      if (!hosts.empty()) {
        EXPECT_EQ(hosts[0].Description, "primary");
      }
      return reply;
    });
  }
  add("GetCredentials", json("GET", "/hosts/7/credentials?type=pgsql", "{}", "hosts"),
      [](Client& c) { return c.Hosts.GetCredentials(7, "pgsql").reply; });
  add("SetCredentials", json("PUT", "/hosts/7/credentials?type=pgsql", R"({"user":"u"})", "hosts"),
      [](Client& c) { return c.Hosts.SetCredentials(7, "pgsql", {{"user", "u"}}); });
  add("ModifyProperties", json("PUT", "/hosts/7", R"({"Description":"PostgreSQL 15.4"})", "hosts"),
      [](Client& c) {
        // The key is sent just as the caller spells it, with a capital D, whereas a Host record
        // writes the same property as "description".
        core::Json props = {{"Description", "PostgreSQL 15.4"}};
        return c.Hosts.ModifyProperties(7, props);
      });
  add("PutConfig", json("PUT", "/hosts/7/config", R"({"role":"primary"})", "hosts"),
      [](Client& c) { return c.Hosts.PutConfig(7, {{"role", "primary"}}); });
  add("ReportVariables", json("PUT", "/hosts/7/variables", R"({"max_connections":"100"})", "hosts"),
      [](Client& c) { return c.Hosts.ReportVariables(7, {{"max_connections", "100"}}); });
  add("ModifyTags",
      json("PUT", "/hosts/7/tags", R"({"additions":[{"key":"k","value":"v"}],"removals":["*"]})", "hosts"),
      [](Client& c) {
        TagsPayload p{std::vector<Tag>{{"k", "v"}}, std::vector<std::string>{"*"}};
        return c.Hosts.ModifyTags(7, p);
      });
  // Only the name is set. The expected body fixes how the rest of an untouched Host is written:
  // numbers as 0, texts as empty, and bindings and tags as null, not as empty containers.
  add("Hosts.Create",
      json("POST", "/hosts",
           R"({"id":0,"uuid":"","created":0,"updated":0,"deleted":0,"lastSeen":0,"parent":0,"cluster":0,"name":"db1","bindings":null,"type":"","description":"","status":0,"tags":null,"os":"","arch":"","discovered":0,"hidden":false,"isNameUnique":false})",
           "hosts"),
      [](Client& c) {
        Host h;
        h.Name = "db1";
        return c.Hosts.Create(h).reply;
      });
  add("Hosts.Delete", bare("DELETE", "/hosts/7"), [](Client& c) { return c.Hosts.Delete(7); });
  // The traffic key includes the query here, unlike GetCredentials or Hosts.List, which also have
  // a query but count under "hosts".
  add("RegisterMultiple", json("PUT", "/hosts?multi=true", R"({"data":[]})", "hosts?multi=true"),
      [](Client& c) {
        HostAgentsRequest req;
        // A list that is present but empty is written as []. An absent one can be written
        // differently, as the null metrics of AddSeriesCompressed show.
        req.Data = std::vector<HostAgents>{};
        return c.Hosts.RegisterMultiple(req).reply;
      });
  add("Hosts.GetConfig", bare("GET", "/hosts/7/config"),
      [](Client& c) { return c.Hosts.GetConfig(7).reply; });
  {
    Row r = json("PUT", "/hosts/7/cluster", R"({"name":"main"})", "hosts");
    r.answer = Answer::Json(200, R"({"cluster":5})");
    add("SetCluster", r, [](Client& c) {
      // The spaces around the name must be gone from the body, which holds just "main", and the
      // number comes from the "cluster" member of the answer.
      auto [cluster, reply] = c.Hosts.SetCluster(7, "  main  ");
      EXPECT_EQ(cluster, 5);
      return reply;
    });
  }

  // Events, asserts, queries, metrics, ping, tokens.
  add("Events.Create",
      json("POST", "/events",
           R"({"start":1,"uuid":"u","host":7,"type":"Agent Startup","group":"system","metric":"","duration":0,"level":"info","score":0,"digest":"0","message":"","meta":""})",
           "events"),
      [](Client& c) {
        // Group is left unset on purpose of the row's expectation: the body must still say
        // "system", which Create fills in.
        Event e;
        e.Start = 1;
        e.UUID = "u";
        e.Host = 7;
        e.Type = "Agent Startup";
        e.Level = "info";
        return c.Events.Create(e);
      });
  // The segment "asserts" appears twice in the target, yet the traffic key is the single word.
  add("Asserts.Create",
      json("POST", "/asserts/asserts",
           R"([{"id":0,"host":7,"assertType":0,"checkTs":9,"lastSeen":0,"passed":false,"suppressed":0,"userSuppressed":0,"condition":"agent.db.connection","message":"m","severity":"warn"}])",
           "asserts"),
      [](Client& c) {
        Assert as;
        as.Host = 7;
        as.CheckTs = 9;
        as.Condition = "agent.db.connection";
        as.Message = "m";
        as.Severity = "warn";
        return c.Asserts.Create({as});
      });
  add("Queries.Create",
      json("POST", "/queries", R"({"id":"18446744073709551615","created":1,"type":"","digest":"SELECT ?","tags":null})",
           "queries"),
      [](Client& c) {
        Query q;
        // The largest 64-bit value, expected as a JSON string. As a number it could be rounded by
        // readers that use doubles, which are exact only up to 2^53.
        q.Id = UINT64_MAX;
        q.Created = 1;
        q.Digest = "SELECT ?";
        return c.Queries.Create(q);
      });
  add("BulkCreate",
      json("PUT", "/queries", R"([{"id":"1","created":0,"type":"","digest":"","tags":{"app":["a"]}}])", "queries"),
      [](Client& c) {
        Query q;
        q.Id = 1;
        q.Tags = std::map<std::string, std::vector<std::string>>{{"app", {"a"}}};
        return c.Queries.BulkCreate({q});
      });
  // The text is expected in base64, where "select 1" becomes "c2VsZWN0IDE=", and the query id 2 as
  // the string "2".
  add("AddSamples",
      json("POST", "/queries/samples",
           R"([{"query":"2","db":"d","user":"","origin":"","applicationName":"","host":7,"ts":0,"latency":0.5,"text":"c2VsZWN0IDE=","truncated":false,"FailedRules":null}])",
           "queries"),
      [](Client& c) {
        QuerySample s;
        s.Query = 2;
        s.Database = "d";
        s.Host = 7;
        s.Latency = 0.5;
        s.Text = "select 1";
        // Internal has no place in the expected body, and since the whole text is compared, any
        // trace of it in the request fails the row.
        s.Internal = {{"secret", "never sent"}};
        return c.Queries.AddSamples({s});
      });
  {
    // The parameters are expected in alphabetical order, not in the order the filter is filled.
    // Hosts {1, 2} become one value "1,2" with the comma escaped as %2C, and NestText becomes
    // nest=text. In the answer, "eA==" is base64 for the "x" checked below.
    Row r = bare("GET", "/queries/samples?from=1&host=1%2C2&nest=text&query=18446744073709551615&until=2");
    r.answer = Answer::Json(200, R"([{"query":"3","text":"eA=="}])");
    add("ListSamples", r, [](Client& c) {
      SampleFilter f;
      f.Query = UINT64_MAX;
      f.Hosts = {1, 2};
      f.From = 1;
      f.Until = 2;
      f.NestText = true;
      auto [samples, reply] = c.Queries.ListSamples(f);
      EXPECT_EQ(samples.size(), 1u);
      if (!samples.empty()) {
        EXPECT_EQ(samples[0].Text, "x");
      }
      return reply;
    });
  }
  // A default filter still sends from, host, query and until with zero or empty values; only nest
  // is dropped.
  add("ListSamples/empty", bare("GET", "/queries/samples?from=0&host=&query=0&until=0"),
      [](Client& c) { return c.Queries.ListSamples(SampleFilter{}).reply; });
  {
    Row r = bare("GET", "/queries/waits/exclusions?dbName=d+b&dbVersion=15.1&hostType=pgsql");
    // The period comes from this header, not from the JSON body: max-age=3600 must be returned as
    // refresh_seconds 3600.
    r.answer = Answer::Json(200, R"({"data":["ClientRead"]})").Header("X-QV-Wait-Exclusion-Refresh", "max-age=3600");
    add("GetWaitTypeExclusions", r, [](Client& c) {
      auto out = c.Queries.GetWaitTypeExclusions({"pgsql", "d b", "15.1"});
      EXPECT_EQ(out.data, std::vector<std::string>{"ClientRead"});
      EXPECT_EQ(out.refresh_seconds, 3600);
      return out.reply;
    });
  }
  // A deadlock's id is written as a plain number, unlike the id of a query, which is a string.
  add("AddDeadlocks",
      json("PUT", "/queries/deadlocks", R"([{"id":1,"host":7,"ts":0,"hostType":"pgsql","details":""}])", "queries"),
      [](Client& c) {
        Deadlock d;
        d.Id = 1;
        d.Host = 7;
        d.HostType = "pgsql";
        return c.Queries.AddDeadlocks({d});
      });
  add("AddSeries",
      json("POST", "/metrics/series", R"([{"host":7,"metrics":[{"name":"m","startts":1,"points":[{"X":1,"Y":2.5}]}]}])",
           "metrics"),
      [](Client& c) {
        HostMetrics hm{7, std::vector<MetricSeries>{{"m", 1, std::vector<MetricPoint>{{1, 2.5}}}}};
        return c.Metrics.AddSeries({hm});
      });
  {
    // Already compressed: sent unchanged, as read, so no length is known
    // and nothing is counted.
    Row r = json("POST", "/metrics/series", R"([{"host":7,"metrics":null}])", "");
    // Chunked requests have no Content-Length, so the runner skips that check. The body is still
    // compared after decompression, which proves that the bytes were compressed exactly once.
    r.chunked = true;
    add("AddSeriesCompressed", r, [](Client& c) {
      // Compressing must not contact the service, because the runner accepts exactly one request
      // for the whole call.
      auto gz = c.Metrics.GetSeriesCompressed({HostMetrics{7, std::nullopt}});
      EXPECT_TRUE(gz.ok());
      // If compression failed, the call still goes out with an empty string, so that a Reply can
      // be returned; the row has already failed by then.
      return c.Metrics.AddSeriesCompressed(gz.ok() ? *gz : std::string());
    });
  }
  add("Ping", bare("HEAD", "/ping"), [](Client& c) { return c.Ping.Ping(); });
  add("AuthPing", bare("HEAD", "/ping?auth=1"), [](Client& c) { return c.Ping.AuthPing(); });
  {
    Row r = bare("GET", "/installtokens");
    r.answer = Answer::Json(200, R"({"id":0,"hash":"h","env":2})");
    add("GetHostID", r, [](Client& c) {
      auto [id, reply] = c.Tokens.GetHostID();
      EXPECT_EQ(id.Hash, "h");
      EXPECT_EQ(id.Env, 2u);
      return reply;
    });
  }
  return t;
}

}  // namespace

// Runs the rows one after another against the same service and client. The ASSERT checks leave
// this function, so a failed call ends the run and later rows are not tried, while a failed EXPECT
// lets the remaining checks go on.
void RunEndpointTable(FakeService& svc, Client& api) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    // Reset has to come before Enqueue and the call, so that Requests() below holds this row's
    // request alone.
    svc.Reset();
    svc.Enqueue(row.answer);
    // The client's counters run on from row to row, so each row is judged by the difference
    // between this snapshot and the one taken after the call.
    Stats before = api.GetStats();
    Reply reply = row.call(api);
    ASSERT_TRUE(reply.ok()) << reply.ErrorText();
    ASSERT_EQ(reply.StatusCode(), 200);
    auto reqs = svc.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    const Recorded& r = reqs[0];
    EXPECT_EQ(r.method, row.method);
    EXPECT_EQ(r.target, apiPath(row.target));
    EXPECT_EQ(r.Header("Authorization"), "Bearer tok-123");
    EXPECT_EQ(r.Header("User-Agent"), "quorvantide-apiclient/v0.2.4");
    EXPECT_EQ(r.Header("Cache-Control"), "no-cache, no-store");
    EXPECT_EQ(r.Header("Pragma"), "no-cache");
    EXPECT_EQ(r.Header("Accept"), row.accept);
    EXPECT_EQ(r.Header("Content-Type"), row.content_type);
    EXPECT_EQ(r.Header("Content-Encoding"), row.content_encoding);
    EXPECT_FALSE(r.HasHeader("Expect"));
    EXPECT_EQ(r.body_error, "");
    if (row.body) {
      EXPECT_EQ(r.body, *row.body);
      EXPECT_EQ(r.chunked, row.chunked);
      if (!row.chunked) {
        // Content-Length must equal the bytes as sent, so for compressed rows it is compared with
        // raw_body and not with the decoded body.
        EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.raw_body.size()));
      }
    } else {
      EXPECT_EQ(r.raw_body, "");
      EXPECT_FALSE(r.chunked);
    }
    Stats after = api.GetStats();
    EXPECT_EQ(after.requests, before.requests + 1);
    // Traffic is measured in compressed bytes. A row without a key expects 0 even if it sent a
    // body, as the chunked ones do.
    uint64_t counted = row.key.empty() ? 0 : r.raw_body.size();
    EXPECT_EQ(after.bytes, before.bytes + counted);
    if (!row.key.empty()) {
      // The total alone would not notice bytes booked under the wrong key, so the row's own key is
      // checked as well.
      EXPECT_EQ(after.bytes_by_key[row.key], before.bytes_by_key[row.key] + counted);
    }
  }
}

}  // namespace api_client::testing
