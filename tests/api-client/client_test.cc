// client_test.cc: the request routine: bodies and headers, answer statuses,
// targets, read-only mode, unexpected payloads, counters and failures.
#include "api-client/client.h"

#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <thread>

#include "api-client/answer.h"
#include "harness.h"

namespace api_client::testing {
namespace {

using Framing = Answer::Framing;

class ClientTest : public ApiTest {};

// Every JSON body travels compressed, with its compressed length; a GET
// without body still says application/json but claims no encoding.
TEST_F(ClientTest, JsonBodiesAreCompressedAndCounted) {
  Event e;
  e.Start = 5;
  e.Digest = UINT64_MAX;
  ASSERT_TRUE(api().Events.Create(e).ok());
  ASSERT_TRUE(api().Agents.ListCommands(7, "x").reply.ok());
  auto reqs = svc().Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Header("Content-Encoding"), "gzip");
  EXPECT_EQ(reqs[0].Header("Content-Length"), std::to_string(reqs[0].raw_body.size()));
  EXPECT_EQ(reqs[0].body.back(), '}');  // no trailing newline inside the compressed text
  EXPECT_NE(reqs[0].body.find(R"("digest":"18446744073709551615")"), std::string::npos);
  EXPECT_EQ(reqs[1].Header("Content-Type"), "application/json");
  EXPECT_FALSE(reqs[1].HasHeader("Content-Encoding"));
  EXPECT_EQ(reqs[1].raw_body, "");
  Stats s = api().GetStats();
  EXPECT_EQ(s.requests, 2u);
  EXPECT_EQ(s.bytes, reqs[0].raw_body.size());
  EXPECT_EQ(s.bytes_by_key, (std::map<std::string, uint64_t>{{"events", reqs[0].raw_body.size()}}));
}

// A GET that carries "{}" must still carry it (the configuration fetch does).
TEST_F(ClientTest, GetCarriesCompressedEmptyObject) {
  ASSERT_TRUE(api().Agents.GetConfig(7, "x").reply.ok());
  auto reqs = svc().Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].Header("Content-Encoding"), "gzip");
  EXPECT_EQ(reqs[0].body, "{}");
}

struct StatusCase {
  std::string name;
  Answer answer;
  std::string error;   // "%d" stands for the compressed body size
  bool response;       // an ApiResponse is returned
  bool decoded;        // the target was filled
  std::string status;  // the response's status text
};

// GetCredentials: a GET carrying a compressed "{}" and a map target.
TEST_F(ClientTest, StatusHandling) {
  auto chunked = Answer::Json(200, R"({"k":"chunked"})");
  chunked.framing = Framing::kChunked;
  auto chunked_empty = Answer::Status(200);
  chunked_empty.framing = Framing::kChunked;
  auto closed = Answer::Json(200, R"({"k":"until close"})");
  closed.framing = Framing::kClose;
  auto promised = Answer::Status(200);
  promised.declared_length = 5;
  auto cut = Answer::Json(200, R"({"k":"cut)");
  cut.declared_length = 40;
  std::vector<StatusCase> cases = {
      {"200", Answer::Json(200, R"({"k":"v"})"), "", true, true, "200 OK"},
      {"204 short form", Answer::Status(204), "", true, false, "204 No Content"},
      {"404 with JSON", Answer::Json(404, R"({"k":"why"})"),
       "HTTP Status Code: 404 Not Found [sending %d bytes]", true, true, "404 Not Found"},
      {"503 custom reason", Answer::Status(503, "Custom Reason"),
       "HTTP Status Code: 503 Custom Reason [sending %d bytes]", true, false, "503 Custom Reason"},
      {"302 without Location", Answer::Status(302), "HTTP Status Code: 302 Found [sending %d bytes]",
       true, false, "302 Found"},
      {"302 with Location", Answer::Status(302).Header("Location", "https://127.0.0.1:1/elsewhere"),
       "Get \"" + svc().BaseUrl() +
           "/v2/hosts/7/credentials?type=pgsql\": api-client does not follow HTTP redirects",
       false, false, ""},
      {"307 with Location", Answer::Status(307).Header("Location", "/api/v2/other"),
       "api-client does not follow HTTP redirects", false, false, ""},
      {"unknown length", chunked, "", true, true, "200 OK"},
      {"unknown length, empty", chunked_empty, "", true, false, "200 OK"},
      {"ends with close", closed, "", true, true, "200 OK"},
      {"empty body, positive length", promised, "*", true, false, "200 OK"},
      {"body cut short", cut, "*", true, false, "200 OK"},
      {"not JSON", Answer::Json(200, "<html>"), "*", true, false, "200 OK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc().Reset();
    svc().Enqueue(c.answer);
    auto [creds, reply] = api().Hosts.GetCredentials(7, "pgsql");
    auto reqs = svc().Requests();
    ASSERT_EQ(reqs.size(), 1u);  // never followed, never retried
    std::string want = c.error;
    if (auto at = want.find("%d"); at != std::string::npos) {
      want.replace(at, 2, std::to_string(reqs[0].raw_body.size()));
    }
    if (want.empty()) {
      EXPECT_TRUE(reply.ok()) << reply.ErrorText();
    } else if (want == "*") {
      EXPECT_FALSE(reply.ok());
    } else {
      ASSERT_FALSE(reply.ok());
      EXPECT_NE(reply.ErrorText().find(want), std::string::npos) << reply.ErrorText();
    }
    EXPECT_EQ(reply.response.has_value(), c.response);
    if (reply.response) {
      EXPECT_EQ(reply.response->status, c.status);
    }
    EXPECT_EQ(!creds.empty(), c.decoded) << (creds.empty() ? "" : creds.begin()->second);
  }
}

// The client's own limit: shortened here; the call fails with the
// transport's deadline error instead of waiting for the slow answer.
TEST_F(ClientTest, TimeoutLimitsTheWholeCall) {
  api().SetTimeout(std::chrono::milliseconds(300));
  auto slow = Answer::Status(200);
  slow.delay = std::chrono::seconds(5);
  svc().Enqueue(slow);
  auto start = std::chrono::steady_clock::now();
  Reply r = api().Ping.Ping();
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error->Is(core::ErrDeadlineExceeded())) << r.ErrorText();
  EXPECT_NE(r.ErrorText().find("Head \"https://127.0.0.1:"), std::string::npos) << r.ErrorText();
  EXPECT_LT(took, std::chrono::seconds(4));
  EXPECT_EQ(api().GetStats().requests, 1u);  // a failed request still counts
}

TEST_F(ClientTest, ReadOnlyAnswersWritesLocally) {
  api().SetReadOnly(true);
  Event e;
  Reply r = api().Events.Create(e);
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r.response.has_value());
  EXPECT_EQ(r.response->status, "200 OK");
  EXPECT_EQ(r.StatusCode(), 200);
  EXPECT_EQ(e.Group, "system");
  EXPECT_TRUE(api().Hosts.ReportVariables(7, {{"a", "b"}}).ok());
  EXPECT_TRUE(api().Queries.AddSamples({QuerySample{}}).ok());
  EXPECT_TRUE(api().Hosts.Delete(7).ok());
  TextMap target{{"untouched", "yes"}};
  auto put = api().Agents.SetConfig(7, "x", {{"k", "v"}});
  EXPECT_TRUE(put.reply.ok());
  EXPECT_TRUE(put.value.empty());
  // A NaN is never even encoded in read-only mode.
  QuerySample nan;
  nan.Latency = std::nan("");
  EXPECT_TRUE(api().Queries.AddSamples({nan}).ok());
  // The cluster needs an answer that read-only mode cannot give.
  EXPECT_EQ(api().Hosts.SetCluster(7, "main").reply.ErrorText(), "cluster field invalid or not present");
  EXPECT_EQ(svc().RequestCount(), 0u);
  Stats s = api().GetStats();
  EXPECT_EQ(s.requests, 0u);
  EXPECT_EQ(s.bytes, 0u);
  // Reads still go out and are counted.
  svc().Enqueue(Answer::Json(200, R"({"a":"1"})"));
  auto cfg = api().Agents.GetConfig(7, "x");
  EXPECT_TRUE(cfg.reply.ok());
  EXPECT_EQ(cfg.value.at("a"), "1");
  EXPECT_TRUE(api().Ping.Ping().ok());
  EXPECT_EQ(svc().RequestCount(), 2u);
  EXPECT_EQ(api().GetStats().requests, 2u);
}

TEST_F(ClientTest, UnexpectedPayloadIsReported) {
  auto log = std::make_shared<RecordingLogger>();
  api().SetLog(log);
  svc().Enqueue(Answer::Json(200, "ok\n"));
  Event e;
  ASSERT_TRUE(api().Events.Create(e).ok());
  std::string long_body(120, 'x');
  long_body[0] = '"';
  long_body[1] = '\\';
  svc().Enqueue(Answer::Json(200, long_body));
  ASSERT_TRUE(api().Events.Create(e).ok());
  // A failed call discards its body silently.
  svc().Enqueue(Answer::Json(500, "boom"));
  ASSERT_FALSE(api().Events.Create(e).ok());
  // A chunked leftover is measured too.
  auto chunked = Answer::Json(200, "abc");
  chunked.framing = Framing::kChunked;
  svc().Enqueue(chunked);
  ASSERT_TRUE(api().Ping.Ping().ok());  // HEAD: no body at all
  svc().Enqueue(chunked);
  ASSERT_TRUE(api().Hosts.Delete(3).ok());
  auto lines = log->lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], R"(POST /events unexpected payload[3] "ok.")");
  EXPECT_EQ(lines[1], R"(POST /events unexpected payload[120] "\"\\)" + std::string(48, 'x') + "\"");
  EXPECT_EQ(lines[2], R"(DELETE /hosts/3 unexpected payload[3] "abc")");
}

// A service that answers a credentials store with the stored record: the
// warning gives the length, never the password.
TEST_F(ClientTest, StoredCredentialsRepeatedInTheAnswerStayOutOfTheLog) {
  auto log = std::make_shared<RecordingLogger>();
  api().SetLog(log);
  const std::string echo = R"({"password":"s3cr3t-pw","user":"mon"})";
  svc().Enqueue(Answer::Json(200, echo));
  ASSERT_TRUE(api().Hosts.SetCredentials(42, "pgsql", {{"user", "mon"}, {"password", "s3cr3t-pw"}}).ok());
  auto lines = log->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], core::Sprintf("PUT /hosts/42/credentials?type=pgsql unexpected payload[%d] (not shown)",
                                    echo.size()));
}

// Nothing that fails before the request is made may be sent or counted.
TEST_F(ClientTest, FailuresBeforeSending) {
  Event e;
  e.Score = std::nan("");
  Reply r = api().Events.Create(e);
  EXPECT_EQ(r.ErrorText(), "json: unsupported value: NaN");
  e.Score = INFINITY;
  EXPECT_EQ(api().Events.Create(e).ErrorText(), "json: unsupported value: +Inf");
  api().SetCompressionLevel(11);
  Event plain;
  EXPECT_EQ(api().Events.Create(plain).ErrorText(), "gzip: invalid compression level: 11");
  api().SetCompressionLevel(-1);
  EXPECT_FALSE(api().Agents.CheckIn(7, "bad\x01name", AgentStatus{}).ok());  // control byte in URL
  EXPECT_EQ(svc().RequestCount(), 0u);
  EXPECT_EQ(api().GetStats().requests, 0u);
}

// A token is an option value: it must not be able to add header lines.
TEST_F(ClientTest, HeaderInjectionRefused) {
  auto evil = NewClient("tok\r\nX-Injected: 1");
  Reply r = evil->Ping.Ping();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.ErrorText().find("invalid header field value"), std::string::npos) << r.ErrorText();
  EXPECT_EQ(svc().RequestCount(), 0u);
}

TEST_F(ClientTest, UnusableBaseUrl) {
  SetApiUri("ftp://example.invalid/api");
  Reply r = api().Ping.Ping();
  SetApiUri(svc().BaseUrl());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(api().GetStats().requests, 0u);
}

// Transport failures name the method and URL; the client stays usable.
TEST_F(ClientTest, TransportFailureThenRecovery) {
  auto dead = FakeService::Start();
  ASSERT_TRUE(dead.ok());
  std::string url = (*dead)->BaseUrl();
  dead->reset();  // nothing listens there any more
  SetApiUri(url);
  Reply r = api().Ping.Ping();
  SetApiUri(svc().BaseUrl());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.ErrorText().rfind("Head \"" + url + "/v2/ping\": ", 0), 0u) << r.ErrorText();
  EXPECT_FALSE(r.response.has_value());
  EXPECT_TRUE(api().Ping.Ping().ok());
  EXPECT_EQ(api().GetStats().requests, 2u);
}

TEST_F(ClientTest, StreamWriterTargetAndAcceptHeaders) {
  auto big = Answer::Status(200);
  big.body = std::string(300000, 'z');
  big.framing = Framing::kChunked;
  svc().Enqueue(big);
  auto [value, reply] = api().Agents.GetStorageValue(7, "x", "k");
  ASSERT_TRUE(reply.ok()) << reply.ErrorText();
  EXPECT_EQ(value.size(), 300000u);
  EXPECT_EQ(svc().Requests()[0].Header("Accept"), "application/octet-stream");
}

// The in-memory sink took whatever the answer held (a small gzip answer
// inflates to gigabytes) until the client's time limit.
TEST_F(ClientTest, StreamWriterIntoMemoryIsBounded) {
  auto big = Answer::Status(200);
  big.body = std::string(kMaxAnswerBody + 1, 'z');
  big.framing = Framing::kClose;
  svc().Enqueue(big);
  auto [value, reply] = api().Agents.GetStorageValue(7, "x", "k");
  EXPECT_FALSE(reply.ok());
  EXPECT_LE(value.size(), kMaxAnswerBody);

  big.body.pop_back();
  svc().Enqueue(big);
  auto [whole, ok] = api().Agents.GetStorageValue(7, "x", "k");
  ASSERT_TRUE(ok.ok()) << ok.ErrorText();
  EXPECT_EQ(whole.size(), kMaxAnswerBody);
}

TEST_F(ClientTest, ConcurrentCallsAllCounted) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([this] {
      for (int j = 0; j < 5; ++j) {
        Event e;
        EXPECT_TRUE(api().Events.Create(e).ok());
      }
    });
  }
  for (auto& t : threads) t.join();
  Stats s = api().GetStats();
  EXPECT_EQ(s.requests, 40u);
  EXPECT_EQ(svc().RequestCount(), 40u);
  uint64_t sent = 0;
  for (const auto& r : svc().Requests()) sent += r.raw_body.size();
  EXPECT_EQ(s.bytes_by_key["events"], sent);
}

TEST_F(ClientTest, PackageStatsSumLiveClients) {
  client_.reset();
  Stats none = GetStats();
  EXPECT_EQ(none.requests, 0u);
  EXPECT_EQ(none.bytes, 0u);
  EXPECT_TRUE(none.bytes_by_key.empty());
  auto one = NewClient("a");
  Event e;
  ASSERT_TRUE(one->Events.Create(e).ok());
  Stats only = GetStats();
  EXPECT_EQ(only.requests, one->GetStats().requests);
  EXPECT_EQ(only.bytes_by_key, one->GetStats().bytes_by_key);
  auto two = NewClient("b");
  ASSERT_TRUE(two->Events.Create(e).ok());
  ASSERT_TRUE(two->Ping.Ping().ok());
  Stats both = GetStats();
  EXPECT_EQ(both.requests, 3u);
  EXPECT_EQ(both.bytes, one->GetStats().bytes + two->GetStats().bytes);
  EXPECT_EQ(both.bytes_by_key["events"], both.bytes);
}

TEST_F(ClientTest, DefaultHeaders) {
  EXPECT_EQ(api().Headers, (std::map<std::string, std::string>{
                               {"Accept", "application/json"},
                               {"Authorization", "Bearer tok-123"},
                               {"Cache-Control", "no-cache, no-store"},
                               {"Pragma", "no-cache"},
                               {"User-Agent", "quorvantide-apiclient/v0.2.4"}}));
  EXPECT_EQ(NewClient("")->Headers.at("Authorization"), "Bearer ");
}

}  // namespace
}  // namespace api_client::testing

namespace api_client::testing {
namespace {

class KeptConnectionTest : public ApiTest {};

// A service that takes a delivery on a kept connection and drops the
// connection before answering may have stored it. The delivery used to go
// out a second time on a fresh connection without the caller knowing, so
// check-ins, events, samples and series arrived twice; now the call fails
// once and the caller's own schedule decides. Reads may still go out again.
TEST_F(KeptConnectionTest, DeliveryWhoseAnswerIsLostIsNotSentTwice) {
  const struct {
    std::string name;
    std::function<Reply(Client&)> call;
    bool resent;
  } cases[] = {
      {"CheckIn",
       [](Client& c) {
         return c.Agents.CheckIn(7, "a", AgentStatus{1, "v", 2, "s", 3, std::vector<AgentTaskStatus>{}});
       },
       false},
      {"Events.Create",
       [](Client& c) {
         Event e;
         e.UUID = "u";
         e.Type = "Agent Startup";
         return c.Events.Create(e);
       },
       false},
      {"AddSamples",
       [](Client& c) {
         QuerySample s;
         s.Query = 2;
         s.Text = "select 1";
         return c.Queries.AddSamples({s});
       },
       false},
      {"BulkCreate",
       [](Client& c) {
         Query q;
         q.Id = 1;
         q.Digest = "SELECT ?";
         return c.Queries.BulkCreate({q});
       },
       false},
      {"AddSeries",
       [](Client& c) {
         HostMetrics hm{7, std::vector<MetricSeries>{{"m", 1, std::vector<MetricPoint>{{1, 2.5}}}}};
         return c.Metrics.AddSeries({hm});
       },
       false},
      {"ReportVariables", [](Client& c) { return c.Hosts.ReportVariables(7, {{"max_connections", "100"}}); },
       false},
      {"SendProfile", [](Client& c) { return c.Agents.SendProfile(7, "a", "heap", std::string("\x01\x02", 2)); },
       false},
      {"SetCredentials", [](Client& c) { return c.Hosts.SetCredentials(7, "pgsql", {{"user", "u"}}); }, false},
      {"GetCredentials", [](Client& c) { return c.Hosts.GetCredentials(7, "pgsql").reply; }, true},
  };
  for (const auto& c : cases) {
    svc().Reset();
    // The first call leaves a kept connection; the service takes the second
    // on it and drops it unanswered.
    ASSERT_TRUE(c.call(api()).ok()) << c.name;
    svc().Enqueue(Answer::Drop());
    Reply lost = c.call(api());
    EXPECT_EQ(lost.ok(), c.resent) << c.name << ": " << lost.ErrorText();
    EXPECT_EQ(svc().RequestCount(), c.resent ? 3u : 2u) << c.name;
    // The next call goes out once, on a fresh connection.
    Reply next = c.call(api());
    EXPECT_TRUE(next.ok()) << c.name << ": " << next.ErrorText();
    auto reqs = svc().Requests();
    ASSERT_EQ(reqs.size(), c.resent ? 4u : 3u) << c.name;
    for (const auto& r : reqs) EXPECT_EQ(r.body, reqs[0].body) << c.name;
  }
}

// A kept TLS connection that the service closed while it was idle (its
// close_notify and the end of the stream already in) is not used again: the
// next delivery goes out once, on a fresh connection, and succeeds.
TEST_F(KeptConnectionTest, ConnectionClosedWhileIdleGivesWayToAFreshOne) {
  Answer idle_limit = Answer::Status(200);
  idle_limit.hang_up = true;
  for (int i = 0; i < 3; ++i) {
    svc().Reset();
    size_t closed = svc().ClosedConnections();
    svc().Enqueue(idle_limit);
    Event e;
    e.UUID = "u" + std::to_string(i);
    ASSERT_TRUE(api().Events.Create(e).ok());
    ASSERT_TRUE(svc().WaitForClosed(closed + 1, std::chrono::seconds(10)));
    Reply r = api().Events.Create(e);
    EXPECT_TRUE(r.ok()) << r.ErrorText();
    EXPECT_EQ(svc().RequestCount(), 2u);
  }
}

}  // namespace
}  // namespace api_client::testing
