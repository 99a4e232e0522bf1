// upload_test.cc: a sample through the hand-off, the EXPLAIN worker and the
// sample uploader to the service's /queries/samples, on a cluster of the
// test's own and a fake service.
#include <gtest/gtest.h>

#include "agents/checkin/harness.h"
#include "agents/metricagent/upload/upload.h"
#include "agents/ri-rizar-oreruru/explain/explain.h"
#include "agents/ri-rizar-oreruru/testpg/scratch.h"
#include "core/task.h"

namespace explain = agents::ri_rizar_oreruru::explain;
namespace upload = agents::metricagent::upload;

namespace {

// The tests share one PostgreSQL cluster, started once for the suite. The queues, worker and
// uploader are built anew in each call of run, so no queued sample carries over from one test to
// the next.
class ExplainUpload : public agents::testing::ServiceTest {
 protected:
  static void SetUpTestSuite() {
    if (!testpg::HaveServerBinaries()) return;
    // The suite owns the cluster through a raw static pointer, which TearDownTestSuite deletes.
    // Without server binaries it stays null, and that delete does nothing.
    pg_ = testpg::Scratch::Start().release();
    if (pg_) pg_->MustPsql("CREATE TABLE t(a int, b text); INSERT INTO t VALUES (1,'x'),(2,'y')");
  }
  static void TearDownTestSuite() {
    delete pg_;
    pg_ = nullptr;
  }
  void SetUp() override {
    TESTPG_NEED_SERVERS();
    ASSERT_NE(pg_, nullptr);
    ServiceTest::SetUp();
  }

  // Runs one sample through both stages and one upload cycle; the posted
  // samples.
  std::vector<core::Json> run(upload::Settings settings, bool redact, uint64_t id,
                              const std::string& text) {
    explain::Explainer explainer("/*qvopts=sampleexplain*/ ");
    explain::Worker w{.connect =
                          [](const explain::Creds& c) -> core::Result<sqlgate::DB> {
                            auto db = pg_->Open(c.at("db"), "postgres",
                                                "default_transaction_read_only=on");
                            // The ping turns a server that cannot be reached into an error of
                            // connect itself.
                            if (auto st = db.Ping(); !st) return st.error();
                            return db;
                          },
                      .explainer = &explainer,
                      .host_id = 42,
                      .redact = [redact] { return redact; }};
    // The worker and queues are locals that both tasks use by reference, so both tasks must be
    // joined before run returns.
    explain::Queues q{.creds = core::Chan<explain::Creds>(1),
                      .samples = core::Chan<explain::SamplePtr>(256),
                      .explained = core::Chan<explain::SamplePtr>(256),
                      .metrics = core::Chan<core::telemetry::Sample>(400),
                      .events = std::nullopt};
    // The one slot in creds holds this entry until the hand-off task, started next, takes it.
    q.creds.Send({{"db", "postgres"}});
    auto handoff = core::StartTask("handleSamples", [&] { explain::HandleSamples(q, 7500, w); });

    settings.api = client_;
    agents::checkin::Table table;
    auto st = table.Start("sendQuerySamplesToAPI");
    // With no buffer, a tick is handed over only when the uploader is there to take it.
    core::Chan<core::WallTime> ticks(0);
    auto uploader = core::StartTask("upload", [&] {
      upload::SendQuerySamplesToAPI(q.explained, ticks, *st, settings);
    });

    auto s = std::make_unique<api_client::QuerySample>();
    s->Query = id;
    s->Text = text;
    s->Database = "postgres";
    s->User = "postgres";  // the statement's role: the EXPLAIN plans as it
    s->Host = 42;
    q.samples.Send(std::move(s));
    q.samples.Close();
    handoff.Join();  // explained (or not) and handed to the uploader's queue
    // Closed only after the hand-off has ended, since that task may still be sending to it. The
    // single tick below then finds the queue complete.
    q.explained.Close();
    ticks.Send(core::WallTime());
    ticks.Close();
    // The requests are read only after the uploader has returned, when its posts are done.
    uploader.Join();

    std::vector<core::Json> out;
    // Each body is an array of samples, flattened here: one request with two samples gives two
    // entries.
    for (auto& r : RequestsTo("/queries/samples")) {
      auto body = r.BodyJson();
      for (auto& smp : body) out.push_back(smp);
    }
    return out;
  }

  static inline testpg::Scratch* pg_ = nullptr;
};

TEST_F(ExplainUpload, PlanTravelsAsAJsonString) {
  auto posted = run({}, false, 0xabc, "select * from t where a = 1");
  ASSERT_EQ(posted.size(), 1u);
  ASSERT_TRUE(posted[0]["plan"].is_string()) << posted[0].dump();
  const std::string plan = posted[0]["plan"].get<std::string>();
  EXPECT_EQ(plan.find_first_of("<>&"), std::string::npos);
  auto doc = core::ParseJson(plan);
  ASSERT_TRUE(doc.ok());
  EXPECT_TRUE((*doc)["Explain"].is_array());
  EXPECT_EQ((*doc)["ExplainType"], "pgsql/json/1");
  EXPECT_EQ((*doc)["ExplainWarnings"], core::Json::array());
  EXPECT_EQ((*doc)["Explain"][0]["Plan"]["Filter"], "(t.a = 1)");
}

// Texts withheld: the plan's free text is the placeholder (written with the
// same escapes), "Relation Name" stays.
TEST_F(ExplainUpload, WithheldTextsRedactThePlan) {
  // Redaction is on in both stages: the flag passed to run sets the worker's, this hook the
  // uploader's. A second pass leaves a redacted document unchanged.
  upload::Settings s{.disable_sampling_text = true,
                     .redact_plan = [](std::string_view p) { return explain::RedactPlanDocument(p); }};
  auto posted = run(s, true, 0xabd, "select * from t where a = 2");
  ASSERT_EQ(posted.size(), 1u);
  // An absent "text" and an empty one both pass. The contains check comes first because reading a
  // missing member as a string would throw.
  EXPECT_FALSE(posted[0].contains("text") && !posted[0]["text"].get<std::string>().empty());
  ASSERT_TRUE(posted[0]["plan"].is_string()) << posted[0].dump();
  const std::string plan = posted[0]["plan"].get<std::string>();
  // The placeholder itself begins with '<', so this also covers the redacted values.
  EXPECT_EQ(plan.find_first_of("<>&"), std::string::npos);
  auto doc = core::ParseJson(plan);
  ASSERT_TRUE(doc.ok());
  // Parsing has turned the escapes back, so the value equals the plain constant.
  EXPECT_EQ((*doc)["Explain"][0]["Plan"]["Filter"], std::string(explain::kPlaceholder));
  EXPECT_EQ((*doc)["Explain"][0]["Plan"]["Relation Name"], "t");
}

}  // namespace
