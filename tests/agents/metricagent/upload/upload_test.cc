// The query-sample uploader against a fake service and a fake security
// gateway, one tick at a time: the text policy, texts and plans moved to the
// gateway, gateway and service failures, and the sampling switch.
#include "agents/metricagent/upload/upload.h"

#include <re2/re2.h>

#include <gmock/gmock.h>

#include <limits>
#include <set>

#include "agents/checkin/harness.h"
#include "agents/queryagent/filter/pattern/pattern.h"
#include "core/task.h"
#include "security-gateway/client/client.h"
#include "testlib/wait/wait_until.h"

namespace agents::metricagent::upload {
namespace {

using agents::testing::Answer;
using agents::testing::FakeService;
using agents::testing::LogCapture;
using agents::testing::WaitUntil;
using ::testing::HasSubstr;
using ::testing::Not;

// A literal the policy must keep from the service when texts are withheld.
const char* kLiteral = "4111-1111-1111-1111";
const char* kPlan = R"json({"Plan":{"Node Type":"Seq Scan","Filter":"(card = '4111-1111-1111-1111'::text)"}})json";

std::string base64(std::string_view in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
  }
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
  }
  return out;
}

// The sample's text as sent (Base64), "" when left out.
std::string textOf(const core::Json& smp) {
  return smp.contains("text") ? smp["text"].get<std::string>() : std::string();
}

std::unique_ptr<api_client::QuerySample> sample(uint64_t id, std::string text, bool with_plan = true) {
  auto s = std::make_unique<api_client::QuerySample>();
  s->Query = id;
  s->Host = 9;
  s->Text = std::move(text);
  s->Truncated = true;
  if (with_plan) s->Plan = std::string(kPlan);
  return s;
}

// ApplyTextPolicy on one sample: kept or dropped, and the text, reason,
// truncation and plan that go on.
TEST(TextPolicy, Table) {
  auto allowed = [](uint64_t id) { return id == 7; };
  RE2 app("app=\\w+");
  RE2 whole("/\\*.*\\*/");
  RE2 none("tenant=\\w+");
  RE2 nonblank("app=\\S+");
  auto pf = queryagent::filter::pattern::New("", "pg_sleep");
  ASSERT_TRUE(pf.ok());
  common::AtomicBool runtime_on(true);
  struct Case {
    std::string name;
    Settings s;
    uint64_t id;
    std::string text;
    std::string reason_before;
    bool kept;
    std::string text_after, reason_after;
    bool truncated_after, plan_after;
  } cases[] = {
      {"sampling disabled drops", {.disable_sampling = true}, 1, "select 1", "", false, "", "", false, false},
      {"run-time switch overrides disable-sampling",
       {.disable_sampling = true, .sampling_runtime_enabled = &runtime_on}, 1, "select 1", "", true, "select 1", "",
       true, true},
      {"pattern filter refuses", {.pattern_filter = *pf}, 1, "select pg_sleep(1)", "", false, "", "", false, false},
      {"texts disabled", {.disable_sampling_text = true, .text_allowed = allowed}, 1,
       std::string("select * from t where card = '") + kLiteral + "'", "", true, "", "text-disabled", false, false},
      {"texts disabled, allowed id", {.disable_sampling_text = true, .text_allowed = allowed}, 7, "select 7", "", true,
       "select 7", "", true, true},
      {"empty text", {}, 1, "/**/", "", true, "", "text-empty", false, true},
      {"empty text keeps an earlier reason", {}, 1, "", "too-long", true, "", "too-long", false, true},
      {"comments only, whole comments", {.comments_only = true}, 1, "select 1 /*app=web*/", "", true,
       "/* app=web */", "", false, false},
      {"comments only, no comment", {.comments_only = true}, 1, "select 1", "", true, "", "comments-empty", false,
       false},
      {"comments only, bare match", {.comments_only = true, .comment_regexp = &app}, 1,
       "select 1 /* app=web, x=1 */", "", true, "/* app=web */", "", false, false},
      {"comments only, match already a comment", {.comments_only = true, .comment_regexp = &whole}, 1,
       "select 1 /*app=web*/", "", true, "/* app=web */", "", false, false},
      {"comments only, no match", {.comments_only = true, .comment_regexp = &none}, 1, "select 1 /* app=web */", "",
       true, "", "comments-mismatch", false, false},
      // A byte that is not UTF-8 (the sniffer or the slow log of a SQL_ASCII
      // database) is one character to the pattern, U+FFFD, as the upload
      // writes it: the comment was withheld as a mismatch, or kept only up to
      // that byte.
      {"comments only, a byte that is not UTF-8 is a character", {.comments_only = true, .comment_regexp = &whole},
       1, "select 1 /*app=w\xff" "b*/", "", true, "/* app=w\uFFFD" "b */", "", false, false},
      {"comments only, a match runs on past a byte that is not UTF-8",
       {.comments_only = true, .comment_regexp = &nonblank}, 1, "select 1 /* app=w\xff" "b x=1 */", "", true,
       "/* app=w\uFFFD" "b */", "", false, false},
  };
  for (auto& c : cases) {
    auto smp = sample(c.id, c.text);
    smp->TextEmptyReason = c.reason_before;
    smp->ExplainError = api_client::ExplainError{1, "22P02", std::string("invalid input: ") + kLiteral};
    bool kept = ApplyTextPolicy(*smp, c.s);
    EXPECT_EQ(kept, c.kept) << c.name;
    if (!kept) continue;
    EXPECT_EQ(std::string(smp->Text), c.text_after) << c.name;
    EXPECT_EQ(smp->TextEmptyReason, c.reason_after) << c.name;
    EXPECT_EQ(smp->Truncated, c.truncated_after) << c.name;
    EXPECT_EQ(!smp->Plan.is_null(), c.plan_after) << c.name;
    if (!c.plan_after) {
      EXPECT_THAT(smp->ExplainError->Message, Not(HasSubstr(kLiteral))) << c.name;
      EXPECT_EQ(smp->ExplainError->CodeStr, "22P02") << c.name;
    }
  }
}

class UploadTest : public agents::testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    testlib::fakeservice::Options o;
    o.tls = false;
    auto gw = FakeService::Start(o);
    ASSERT_TRUE(gw.ok());
    gw_ = std::move(*gw);
    security_gateway::client::SetBaseUrl("http://" + gw_->HostPort());
    sg_ = security_gateway::client::NewClient("");
    settings_.api = client_;
    state_ = checkins_.Start("sendQuerySamplesToAPI");
  }
  void TearDown() override {
    ticks_.Close();
    if (task_) task_->Join();
    security_gateway::client::SetBaseUrl(std::string(security_gateway::client::kDefaultBaseUrl));
    ServiceTest::TearDown();
  }
  void start() {
    task_ = core::StartTask("uploadTest", [this] { SendQuerySamplesToAPI(samples_, ticks_, *state_, settings_); });
  }
  // One cycle: the hand-off returns once the uploader took the tick; the
  // second hand-off returns once that cycle is over (and the next begins).
  void cycle() {
    ASSERT_TRUE(ticks_.Send(core::WallTime()));
    ASSERT_TRUE(ticks_.Send(core::WallTime()));
  }
  std::vector<core::Json> posted() {
    std::vector<core::Json> out;
    for (auto& r : RequestsTo("/queries/samples")) out.push_back(r.BodyJson());
    return out;
  }

  std::unique_ptr<FakeService> gw_;
  std::shared_ptr<security_gateway::client::Client> sg_;
  checkin::Table checkins_;
  checkin::StatePtr state_;
  Settings settings_;
  SampleQueue samples_{256};
  core::Chan<core::WallTime> ticks_{0};
  std::optional<core::Task> task_;
};

// Texts and plans go to the gateway; the service gets the gateway's
// references and no plan.
TEST_F(UploadTest, GatewayKeepsTextsAndPlans) {
  settings_.gateway = &sg_->Queries;
  gw_->Route("POST", "/v1/queries/samples", Answer::Json(200, R"({"hashes":["h1","h2"],"known":0})"));
  samples_.Send(sample(1, "select 1"));
  samples_.Send(sample(2, "select 2", /*with_plan=*/false));
  samples_.Send(sample(3, "", /*with_plan=*/false));  // nothing to move
  start();
  cycle();
  auto gw = gw_->Requests();
  ASSERT_EQ(gw.size(), 1u);
  auto recs = gw[0].BodyJson();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0]["text"], "select 1");
  EXPECT_EQ(recs[0]["plan"]["Plan"]["Node Type"], "Seq Scan");
  EXPECT_EQ(recs[1]["text"], "select 2");
  auto body = posted();
  ASSERT_EQ(body.size(), 1u);
  ASSERT_EQ(body[0].size(), 3u);
  EXPECT_EQ(body[0][0]["text"], base64("VAVE:h1"));  // texts are bytes: Base64 in JSON
  EXPECT_EQ(body[0][1]["text"], base64("VAVE:h2"));
  EXPECT_FALSE(body[0][0].contains("plan"));
  EXPECT_EQ(body[0][2]["textEmptyReason"], "text-empty");
  EXPECT_EQ(checkins_.Status("sendQuerySamplesToAPI"), "OK");
}

// A gateway that answers with fewer ids: the moved texts and plans reach
// neither side, and the samples still go to the service.
TEST_F(UploadTest, GatewayFailureSendsNeitherTextNorPlan) {
  LogCapture log(4);
  settings_.gateway = &sg_->Queries;
  gw_->Route("POST", "/v1/queries/samples", Answer::Json(200, R"({"hashes":["h1"]})"));
  samples_.Send(sample(1, std::string("select '") + kLiteral + "'"));
  samples_.Send(sample(2, "select 2"));
  start();
  cycle();
  EXPECT_EQ(log.Grep("SG SaveSamples failed [2/1]: <nil>").size(), 1u);
  auto reqs = RequestsTo("/queries/samples");
  ASSERT_EQ(reqs.size(), 1u);
  auto body = reqs[0].BodyJson();
  ASSERT_EQ(body.size(), 2u);
  for (auto& smp : body) {
    EXPECT_EQ(textOf(smp), "");
    EXPECT_FALSE(smp.contains("plan"));
  }
  // An unreachable gateway: the same.
  security_gateway::client::SetBaseUrl("http://127.0.0.1:1");
  samples_.Send(sample(3, "select 3"));
  cycle();
  EXPECT_EQ(log.Grep("SG SaveSamples failed [1/0]: ").size(), 1u);
  reqs = RequestsTo("/queries/samples");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(textOf(reqs[1].BodyJson()[0]), "");
  EXPECT_FALSE(reqs[1].BodyJson()[0].contains("plan"));
}

// Legal but odd gateway answers: a sample gets a reference only for a usable
// id at its own position; otherwise it goes without text and plan, and
// nothing the gateway was meant to keep reaches the service.
TEST_F(UploadTest, OddGatewayAnswers) {
  LogCapture log(4);
  settings_.gateway = &sg_->Queries;
  struct Case {
    std::string name;
    Answer answer;
    std::string text1, text2;  // the texts the service gets, "" for none
    std::string logged;
  };
  const std::string bom = "\xEF\xBB\xBF";
  std::vector<Case> cases = {
      {"null id", Answer::Json(200, R"({"hashes":["h1",null]})"), "VAVE:h1", "",
       "SG SaveSamples gave no id for 1 of 2 records"},
      {"empty id", Answer::Json(200, R"({"hashes":["","h2"]})"), "", "VAVE:h2",
       "SG SaveSamples gave no id for 1 of 2 records"},
      {"no usable id", Answer::Json(200, R"({"hashes":[null,""]})"), "", "",
       "SG SaveSamples gave no id for 2 of 2 records"},
      {"error status, ids in the body", Answer::Json(500, R"({"hashes":["h1","h2"]})"), "", "",
       "SG SaveSamples failed [2/2]: HTTP Status Code: 500"},
      {"success status, error body", Answer::Json(200, R"({"error":"overloaded"})"), "", "",
       "SG SaveSamples failed [2/0]: <nil>"},
      {"more ids than records", Answer::Json(200, R"({"hashes":["h1","h2","h3"]})"), "", "",
       "SG SaveSamples failed [2/3]: <nil>"},
      {"ids as numbers", Answer::Json(200, R"({"hashes":[1,2]})"), "", "",
       "SG SaveSamples failed [2/2]: json: "},
      {"ids in an object", Answer::Json(200, R"({"hashes":{"a":"h1","b":"h2"}})"), "", "",
       "SG SaveSamples failed [2/0]: json: "},
      {"byte order mark, unknown fields, repeated key",
       Answer::Json(200, bom + R"({"hashes":["x","y"],"new":{"a":[]},"known":"2","hashes":["h1","h2"]})"), "", "",
       "SG SaveSamples failed [2/2]: json: "},
      {"byte order mark, repeated key", Answer::Json(200, bom + R"({"hashes":["x","y"],"hashes":["h1","h2"]})"),
       "VAVE:h1", "VAVE:h2", ""},
  };
  start();
  size_t posts = 0;
  for (auto& c : cases) {
    gw_->Route("POST", "/v1/queries/samples", c.answer);
    samples_.Send(sample(1, std::string("select '") + kLiteral + "'"));
    samples_.Send(sample(2, "select 2"));
    cycle();
    auto reqs = RequestsTo("/queries/samples");
    ASSERT_EQ(reqs.size(), ++posts) << c.name;
    auto body = reqs.back().BodyJson();
    ASSERT_EQ(body.size(), 2u) << c.name;
    EXPECT_EQ(textOf(body[0]), c.text1.empty() ? "" : base64(c.text1)) << c.name;
    EXPECT_EQ(textOf(body[1]), c.text2.empty() ? "" : base64(c.text2)) << c.name;
    for (auto& smp : body) {
      EXPECT_FALSE(smp.contains("plan")) << c.name;
    }
    EXPECT_THAT(reqs.back().body, Not(HasSubstr(kLiteral))) << c.name;
    if (!c.logged.empty()) {
      EXPECT_EQ(log.Grep(c.logged).size(), 1u) << c.name;
    }
    log.Clear();
  }
}

// A plan that is not JSON cannot go in the gateway's record: it is left out
// alone, and the batch's texts still go to the gateway.
TEST_F(UploadTest, GatewayBatchKeepsItsTextsPastAPlanThatIsNotJson) {
  LogCapture log(4);
  settings_.gateway = &sg_->Queries;
  gw_->Route("POST", "/v1/queries/samples", Answer::Json(200, R"({"hashes":["h1","h2","h3"]})"));
  auto bad = sample(2, "select 2");
  bad->Plan = core::Json(std::string("Seq Scan on t (cost=0.00..1.00) Filter: (card = 'text-plan-literal')"));
  auto bad_only = sample(3, "", /*with_plan=*/false);
  bad_only->Plan = core::Json(std::string("{\"Plan\": 'cut-plan-literal'"));
  samples_.Send(sample(1, "select 1"));
  samples_.Send(std::move(bad));
  samples_.Send(std::move(bad_only));
  samples_.Send(sample(4, "select 4"));
  start();
  cycle();
  auto gw = gw_->Requests();
  ASSERT_EQ(gw.size(), 1u);
  auto recs = gw[0].BodyJson();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0]["plan"]["Plan"]["Node Type"], "Seq Scan");
  EXPECT_EQ(recs[1]["text"], "select 2");
  EXPECT_FALSE(recs[1].contains("plan") && !recs[1]["plan"].is_null());
  EXPECT_EQ(recs[2]["text"], "select 4");
  EXPECT_THAT(gw[0].body, Not(HasSubstr("plan-literal")));
  EXPECT_EQ(log.Grep("SG SaveSamples: 2 plans are not JSON, left out").size(), 1u);
  auto reqs = RequestsTo("/queries/samples");
  ASSERT_EQ(reqs.size(), 1u);
  auto body = reqs[0].BodyJson();
  ASSERT_EQ(body.size(), 4u);
  EXPECT_EQ(textOf(body[0]), base64("VAVE:h1"));
  EXPECT_EQ(textOf(body[1]), base64("VAVE:h2"));
  EXPECT_EQ(textOf(body[3]), base64("VAVE:h3"));
  EXPECT_THAT(reqs[0].body, Not(HasSubstr(kLiteral)));
  EXPECT_THAT(reqs[0].body, Not(HasSubstr("plan-literal")));
  for (auto& smp : body) EXPECT_FALSE(smp.contains("plan"));
}

// A withheld text goes out without the plan's literals, also without a
// gateway.
TEST_F(UploadTest, WithheldTextGoesWithoutPlanLiterals) {
  settings_.disable_sampling_text = true;
  samples_.Send(sample(1, std::string("select * from t where card = '") + kLiteral + "'"));
  start();
  cycle();
  auto reqs = RequestsTo("/queries/samples");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_THAT(reqs[0].body, Not(HasSubstr(kLiteral)));
  EXPECT_THAT(reqs[0].body, Not(HasSubstr("4111")));
  auto body = reqs[0].BodyJson();
  EXPECT_EQ(textOf(body[0]), "");
  EXPECT_EQ(body[0]["textEmptyReason"], "text-disabled");
  EXPECT_FALSE(body[0].contains("plan"));
}

// With the agent core's redaction wired in, the withheld text's plan goes
// in its redacted form only; a redaction that fails sends no plan.
TEST_F(UploadTest, WithheldTextSendsOnlyTheRedactedPlan) {
  settings_.disable_sampling_text = true;
  settings_.redact_plan = [](std::string_view plan) -> std::optional<std::string> {
    auto j = core::ParseJson(plan);
    if (!j.ok()) return std::nullopt;
    (*j)["Plan"]["Filter"] = "<removed>";
    return core::DumpJson(*j);
  };
  samples_.Send(sample(1, std::string("select * from t where card = '") + kLiteral + "'"));
  auto broken = sample(2, "select 2");
  broken->Plan = std::string("{not json");
  samples_.Send(std::move(broken));
  start();
  cycle();
  auto reqs = RequestsTo("/queries/samples");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_THAT(reqs[0].body, Not(HasSubstr("4111")));
  auto body = reqs[0].BodyJson();
  ASSERT_EQ(body.size(), 2u);
  auto plan = core::ParseJson(body[0]["plan"].get<std::string>());
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ((*plan)["Plan"]["Filter"], "<removed>");
  EXPECT_EQ((*plan)["Plan"]["Node Type"], "Seq Scan");
  EXPECT_FALSE(body[1].contains("plan"));
}

// The text policy through the service: the allow-listed id keeps its text;
// with the comment pattern only comments go, "comments-empty" without any.
TEST_F(UploadTest, AllowListAndCommentsOnlyThroughTheService) {
  settings_.disable_sampling_text = true;
  settings_.text_allowed = [](uint64_t id) { return id == 7; };
  samples_.Send(sample(7, "select 7"));
  samples_.Send(sample(8, "select 8"));
  start();
  cycle();
  // The settings are fixed while the uploader runs: stop it, change, restart.
  ticks_.Close();
  task_->Join();
  ticks_ = core::Chan<core::WallTime>(0);
  settings_.disable_sampling_text = false;
  settings_.comments_only = true;
  start();
  samples_.Send(sample(9, "select 9 /*app=web*/"));
  samples_.Send(sample(10, "select 10"));
  cycle();
  auto reqs = RequestsTo("/queries/samples");
  ASSERT_EQ(reqs.size(), 2u);
  auto first = reqs[0].BodyJson();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(textOf(first[0]), base64("select 7"));
  EXPECT_TRUE(first[0].contains("plan"));
  EXPECT_EQ(textOf(first[1]), "");
  EXPECT_EQ(first[1]["textEmptyReason"], "text-disabled");
  auto second = reqs[1].BodyJson();
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(textOf(second[0]), base64("/* app=web */"));
  EXPECT_FALSE(second[0].contains("plan"));
  EXPECT_EQ(second[1]["textEmptyReason"], "comments-empty");
}

// disable-sampling: every sample is drained and dropped, nothing is posted;
// an empty tick changes nothing.
TEST_F(UploadTest, DisabledSamplingPostsNothing) {
  settings_.disable_sampling = true;
  for (int i = 0; i < 5; ++i) samples_.Send(sample(i + 1, "select 1"));
  start();
  cycle();
  cycle();
  EXPECT_TRUE(RequestsTo("/queries/samples").empty());
  EXPECT_TRUE(gw_->Requests().empty());
  EXPECT_FALSE(samples_.TryReceive().has_value()) << "drained";
  EXPECT_EQ(checkins_.Status("sendQuerySamplesToAPI"), "Started");
}

// A failed post: the check-in shows the error, the batch is dropped; the
// next success sets OK. Closing the queue ends the task with the totals line.
TEST_F(UploadTest, ServiceFailureAndClosedQueue) {
  LogCapture log(4);
  svc_->Enqueue(Answer::Status(503));
  samples_.Send(sample(1, "select 1"));
  start();
  // One tick only, then the failed post's end: a second tick would start
  // the next cycle, which could drain the queue between the two samples
  // sent below and post them in two bundles.
  ASSERT_TRUE(ticks_.Send(core::WallTime()));
  ASSERT_TRUE(testlib::WaitUntil([&] { return !log.Grep("error sending 1 samples to API: ").empty(); }));
  EXPECT_EQ(checkins_.Status("sendQuerySamplesToAPI"), "Error");
  samples_.Send(sample(2, "select 2"));
  samples_.Send(sample(3, "select 3"));
  cycle();
  EXPECT_EQ(checkins_.Status("sendQuerySamplesToAPI"), "OK");
  // The uploader may be inside a cycle or waiting for a tick: with both
  // queues closed it finishes that cycle and returns either way.
  samples_.Close();
  ticks_.Close();
  task_->Join();
  task_.reset();
  EXPECT_EQ(log.Grep("Samples channel closed, exiting SendQuerySamplesToAPI").size(), 1u);
  EXPECT_EQ(log.Grep("sent 2 query samples (1 bundles) to API").size(), 1u);
  EXPECT_EQ(RequestsTo("/queries/samples").size(), 2u);
}

// A NaN or an infinity (only the sniffer's record can bring one, as latency
// or plan) cannot be written as JSON: that sample stays behind, and the
// others of its batch are still posted.
TEST_F(UploadTest, NumbersJsonCannotCarryLoseOnlyTheirSample) {
  LogCapture log(4);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    double latency;
    core::Json plan;
    bool posted;
  };
  const std::vector<Case> cases = {
      {"plain", 0.25, core::Json(), true},
      {"NaN latency", nan, core::Json(), false},
      {"infinite latency", inf, core::Json(), false},
      {"negative infinite latency", -inf, core::Json(), false},
      {"text plan", 1.5, core::Json(std::string(kPlan)), true},
      {"NaN plan", 1.5, core::Json(nan), false},
      {"plan list with an infinity", 1.5, core::Json::array({1.0, inf}), false},
      {"finite plan list", 2.5, core::Json::array({1.0, 2.0}), true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    auto smp = sample(i + 1, "select 1", /*with_plan=*/false);
    smp->Latency = cases[i].latency;
    smp->Plan = cases[i].plan;
    samples_.Send(std::move(smp));
  }
  start();
  cycle();
  auto body = posted();
  ASSERT_EQ(body.size(), 1u);
  std::set<uint64_t> sent;
  for (const auto& smp : body[0]) sent.insert(std::stoull(smp["query"].get<std::string>()));
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(sent.count(i + 1), cases[i].posted ? 1u : 0u) << cases[i].name;
  }
  EXPECT_EQ(log.Grep("dropped 5 query samples holding a number JSON cannot carry (NaN or infinity)").size(), 1u);
  EXPECT_EQ(checkins_.Status("sendQuerySamplesToAPI"), "OK");
}

// After the last tick the stages before the uploader may still hand over
// samples (the EXPLAIN worker finishing its plans at shut-down): they are
// posted until the queue closes, and a queue that never closes is given up
// after the limit.
TEST_F(UploadTest, SamplesAfterTheLastTickArePosted) {
  LogCapture log(4);
  ticks_.Close();
  task_ = core::StartTask("uploadTest", [this] {
    SendQuerySamplesToAPI(samples_, ticks_, *state_, settings_);
    SendRemainingSamples(samples_, *state_, settings_, std::chrono::seconds(30));
  });
  samples_.Send(sample(1, "select 1"));
  samples_.Send(sample(2, "select 2"));
  samples_.Close();
  task_->Join();
  task_.reset();
  size_t posted_samples = 0;
  for (auto& body : posted()) posted_samples += body.size();
  EXPECT_EQ(posted_samples, 2u);
  EXPECT_EQ(checkins_.Status("sendQuerySamplesToAPI"), "OK");

  SampleQueue open(4);
  open.Send(sample(3, "select 3"));
  SendRemainingSamples(open, *state_, settings_, std::chrono::milliseconds(50));
  EXPECT_EQ(log.Grep("samples queue still open 50ms after the last tick; not waiting for the rest").size(), 1u);
  posted_samples = 0;
  for (auto& body : posted()) posted_samples += body.size();
  EXPECT_EQ(posted_samples, 3u) << "what came before the limit is posted";
}

}  // namespace
}  // namespace agents::metricagent::upload
