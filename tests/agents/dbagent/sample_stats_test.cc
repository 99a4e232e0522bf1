// Sample selection: text cutting, the digest and state steps, dry-run, ids of
// 0, optional plan and internal attributes, a full samples queue.
#include "agents/dbagent/sample_stats.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "agents/dbagent/fake_query_event.h"
#include "testlib/logcapture/log_capture.h"
#include "testlib/tempdir/temp_dir.h"

namespace agents::dbagent {
namespace {

using filter = agents::queryagent::filter::Result;
using testing::FakeQueryEvent;
using testing::FakeRichEvent;
using testlib::LogCapture;

// Each case builds one event of len bytes and checks the sample's size, its Truncated flag and one
// log line. The default limits show in the table: 4096 for an ordinary event and 16384 for an
// important one, so 10000 bytes are cut only when ordinary.
TEST(BuildSample, CutsBytesAtTheLimits) {
  struct Case {
    const char* name;
    size_t len;
    bool important;
    // Passed as the last argument of BuildSample. With it on, a truncated digest marks the sample
    // Truncated although no byte is cut (10 stays 10); with it off the same event counts as whole.
    bool flag;
    bool digest_truncated;
    size_t want_len;
    bool want_truncated;
    const char* want_log;
  } cases[] = {
      {"exactly the limit", 4096, false, false, false, 4096, false, "capturing sample for 0000000000001234/query db=\"shop\" len=4096 warn=false error=false tags=0"},
      {"one byte more", 4097, false, false, false, 4096, true, "Sample text for query 0000000000001234/query is too long, truncating sample."},
      {"important 10000 goes whole", 10000, true, false, false, 10000, false, "capturing sample"},
      {"ordinary 10000 is cut", 10000, false, false, false, 4096, true, "is too long"},
      {"important beyond its limit", 20000, true, false, false, 16384, true, "Sample text for important query 0000000000001234/query is too long, truncating sample."},
      {"truncated digest, flag set", 10, false, true, true, 10, true, "Sample text for query 0000000000001234/query was truncated."},
      {"truncated digest, flag off", 10, false, false, true, 10, false, "capturing sample"},
      {"important, truncated digest", 10, true, true, true, 10, true, "Sample text for important query 0000000000001234/query was truncated."},
  };
  SampleSettings s;
  for (const auto& c : cases) {
    // Made anew for each case, so a line logged by an earlier case cannot satisfy this one.
    LogCapture log;
    FakeQueryEvent e;
    e.text = std::string(c.len, 'x');
    e.digest_truncated = c.digest_truncated;
    auto r = c.important ? filter(filter::kSample | filter::kImportant) : filter(filter::kSample);
    auto q = BuildSample(e, r, s, c.flag);
    EXPECT_EQ(q->Text.size(), c.want_len) << c.name;
    EXPECT_EQ(q->Truncated, c.want_truncated) << c.name;
    EXPECT_TRUE(log.Has(c.want_log)) << c.name << ": " << log.Text();
  }
}

TEST(BuildSample, CutMayFallInsideACharacter) {
  SampleSettings s;
  s.max_sample_length = 3;
  s.max_important_sample_length = 3;
  FakeQueryEvent e;
  e.text = "aé b";  // 'é' is two bytes: the cut keeps its first
  auto q = BuildSample(e, filter(filter::kSample), s, false);
  EXPECT_EQ(q->Text, std::string("a\xc3\xa9").substr(0, 3));
}

// The expected values mix fields set here with defaults of the fake event: Query 4660 is 0x1234,
// the id that the log lines above print as sixteen hex digits.
TEST(BuildSample, Fields) {
  SampleSettings s;
  s.host_id = 77;
  FakeRichEvent e;
  // In nanoseconds, while the sample's Latency is in seconds: 1'500'000'000 becomes 1.5.
  e.duration = 1'500'000'000;
  e.error = "boom";
  e.warnings = 2;
  e.application_name = "psql";
  e.connection_id = "c1";
  e.text_empty_reason = "";
  auto q = BuildSample(e, filter(filter::kSample), s, false);
  EXPECT_EQ(q->Query, 4660u);
  EXPECT_EQ(q->Host, 77u);
  EXPECT_EQ(q->Ts, 1'700'000'000u);
  EXPECT_DOUBLE_EQ(q->Latency, 1.5);
  EXPECT_EQ(q->SampleError, "boom");
  EXPECT_EQ(q->SampleWarnings, 2u);
  EXPECT_EQ(q->ApplicationName, "psql");
  EXPECT_EQ(q->ConnectionId, "c1");
  EXPECT_TRUE(q->Plan.is_null());  // an empty plan gives none
  EXPECT_TRUE(q->Internal.empty());
  // The same event is built again with both optional fields filled. The plan arrives as text and
  // is compared as parsed JSON.
  e.plan = R"({"Plan":{}})";
  e.internal = {{"k", "v"}};
  q = BuildSample(e, filter(filter::kSample), s, false);
  EXPECT_EQ(q->Plan, core::Json(R"({"Plan":{}})"));
  EXPECT_EQ(q->Internal.at("k"), "v");
}

// A digest uploader that records nothing and is never ticked: the digest
// queue only answers.
struct NoUpload : agents::queries::ApiClient {
  api_client::Reply BulkCreate(const std::vector<api_client::Query>&) override { return {}; }
};

class SampleStatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agents::queries::DigestQueue::Params p;
    p.api = std::make_shared<NoUpload>();
    p.ticks = ticks_;
    p.checkins = &table_;
    in_.digests = agents::queries::DigestQueue::New(std::move(p));
    // run() sends every event before SampleStats starts to receive, so this capacity must hold all
    // the events of a test.
    in_.events = core::Chan<QueryEventPtr>(64);
    // Nobody receives while the task runs. A test that feeds more than 8 selected events would
    // therefore see kSampleQueueFull.
    in_.samples = core::Chan<SamplePtr>(8);
    // Read only after the task has ended, so it needs room for all the states of a test; one event
    // can report three.
    in_.states = core::Chan<SampleDigestState>(256);
    in_.clock = &clock_;
    // A fixed draw keeps the expected states the same on every run.
    in_.random = [] { return 0.0; };
  }
  // Feeds the events, closes the input and runs the task to its end.
  void run(const std::vector<QueryEventPtr>& events) {
    for (const auto& e : events) ASSERT_TRUE(in_.events.Send(e));
    // The events already buffered are still handled after the close, and the close is what lets
    // SampleStats return, since it runs on this same thread.
    in_.events.Close();
    SampleStats(in_);
  }
  // Empties the channel without waiting, so a second call in one test would find nothing. The
  // states come back as plain numbers in the order they were reported.
  std::vector<int> states() {
    std::vector<int> out;
    while (auto s = in_.states->TryReceive()) out.push_back(*s);
    return out;
  }
  static QueryEventPtr ev(FakeQueryEvent e) { return std::make_shared<FakeQueryEvent>(std::move(e)); }

  // Declared before the table that is built on it, and both before in_, which holds their
  // addresses: members are built in this order and destroyed in reverse.
  core::FakeClock clock_;
  agents::checkin::Table table_{clock_};
  core::Chan<core::WallTime> ticks_{1};
  SampleStatsInputs in_;
};

// One default event goes through both steps, the digest before the sample. The digest stays in the
// queue because no tick ever uploads it, and its id is also remembered in the lru.
TEST_F(SampleStatsTest, SelectedEventQueuesDigestAndSample) {
  run({ev({})});
  EXPECT_EQ(states(), (std::vector<int>{kDigestQueued, kSampleSent}));
  auto q = in_.samples->TryReceive();
  ASSERT_TRUE(q);
  EXPECT_EQ((*q)->Query, 4660u);
  EXPECT_EQ(in_.digests->String(), "queue[500]:1 lru[20000]:{4660}");
}

TEST_F(SampleStatsTest, DenyListedEventDoesNothing) {
  FakeQueryEvent e;
  e.blacklisted = true;
  run({ev(e)});
  EXPECT_TRUE(states().empty());
  EXPECT_FALSE(in_.samples->TryReceive());
  EXPECT_EQ(in_.digests->String(), "queue[500]:0 lru[20000]:{}");
}

// The digest queue stays wholly untouched: its lru does not learn the id either.
TEST_F(SampleStatsTest, DryRunQueuesNoDigestButSamples) {
  in_.settings.dry_run = true;
  run({ev({})});
  EXPECT_EQ(states(), (std::vector<int>{kSampleSent}));
  EXPECT_EQ(in_.digests->String(), "queue[500]:0 lru[20000]:{}");
}

TEST_F(SampleStatsTest, IdZeroGivesNoSample) {
  FakeQueryEvent e;
  e.id = 0;
  e.digest = "";
  run({ev(e)});
  EXPECT_TRUE(states().empty());
  EXPECT_FALSE(in_.samples->TryReceive());
}

// The cursor event gets its digest queued and is dropped only afterwards, at the sample step. The
// slow one reports kStateImportant in addition to kSampleSent.
TEST_F(SampleStatsTest, StatesOfTheChain) {
  FakeQueryEvent cursor;
  cursor.cursor = true;
  FakeQueryEvent important;
  // An id other than the default 4660, which the cursor event has already made known; with the
  // same id no second kDigestQueued would appear.
  important.id = 7;
  important.duration = 3'000'000'000;
  run({ev(cursor), ev(important)});
  EXPECT_EQ(states(), (std::vector<int>{kDigestQueued, kStateDropped, kDigestQueued,
                                        kStateImportant, kSampleSent}));
}

// Id 1 takes the single slot, and ids 2 and 3 find it full. Their digests are queued all the same,
// and the task neither waits for room nor stops.
TEST_F(SampleStatsTest, FullSamplesQueueDiscardsAndGoesOn) {
  in_.samples = core::Chan<SamplePtr>(1);
  std::vector<QueryEventPtr> evs;
  for (uint64_t id = 1; id <= 3; ++id) {
    FakeQueryEvent e;
    e.id = id;
    evs.push_back(ev(e));
  }
  LogCapture log;
  run(evs);
  EXPECT_EQ(states(), (std::vector<int>{kDigestQueued, kSampleSent, kDigestQueued,
                                        kSampleQueueFull, kDigestQueued, kSampleQueueFull}));
  EXPECT_TRUE(log.Has("unable to send sample for 0000000000000002/query")) << log.Text();
}

// The query log gets one record per newly queued digest: none for a known
// id, none in dry-run.
TEST_F(SampleStatsTest, QueryLogRecordsNewlyQueuedDigestsOnly) {
  testlib::TempDir dir("rr-qlog");
  const std::string path = dir.Path("qlog.csv");
  auto log = QueryLog::Open(path);
  ASSERT_TRUE(log);
  // A borrowed pointer: the local log keeps ownership and has to outlive the run.
  in_.query_log = log->get();
  // Keeps the default id, so only the text differs from the first event. The id decides what is
  // new, and this one adds no record.
  FakeQueryEvent again;
  again.text = "select 2";
  run({ev({}), ev(again)});
  // The log is still open here, so the record must have reached the file by the end of the run.
  const std::string all = testlib::ReadFile(path);
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 1) << all;
  // The tail of the record: the id, the digest text and then the text of the first event.
  EXPECT_NE(all.find(",4660,select ?,select 1\n"), std::string::npos) << all;
}

// A query log is supplied, so the empty file is due to dry_run and not to a missing log.
TEST_F(SampleStatsTest, DryRunWritesNoQueryLog) {
  testlib::TempDir dir("rr-qlog");
  const std::string path = dir.Path("qlog.csv");
  auto log = QueryLog::Open(path);
  ASSERT_TRUE(log);
  in_.query_log = log->get();
  in_.settings.dry_run = true;
  run({ev({})});
  EXPECT_EQ(testlib::ReadFile(path), "");
}

// Without a samples queue the selected event still has its digest queued, but reports no state for
// a sample.
TEST_F(SampleStatsTest, NoSamplesQueueOnlyDigests) {
  in_.samples.reset();
  run({ev({})});
  EXPECT_EQ(states(), (std::vector<int>{kDigestQueued}));
}

}  // namespace
}  // namespace agents::dbagent
