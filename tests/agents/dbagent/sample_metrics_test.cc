// The per-second query metric aggregation: a golden second, the event rules,
// the histogram bands, quantile gating, tag metrics and the high tag rate.
#include "agents/dbagent/sample_metrics.h"

#include <algorithm>
#include <random>

#include <gtest/gtest.h>

#include "agents/dbagent/fake_query_event.h"
#include "api-client/event_sink.h"
#include "api-client/harness.h"
#include "api-client/recording_sink.h"
#include "testlib/logcapture/log_capture.h"

namespace agents::dbagent {
namespace {

using testing::FakeQueryEvent;
using namespace std::chrono_literals;
namespace tm = core::telemetry;

constexpr int64_t kT0 = 1'700'000'010;  // a bucket start of the rate detector (90 s)
static_assert(kT0 % 90 == 0);

core::WallTime sec(int64_t s) { return core::WallTime(std::chrono::seconds(s)); }

// "name=value/type" for every point, sorted.
std::vector<std::string> points(const tm::Sample& s) {
  std::vector<std::string> out;
  for (const auto& [k, sp] : *s.Points) {
    out.push_back(sp.Name + "=" + core::Sprintf("%v", sp.Value) + "/" + char(sp.Type));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string band(int i) {
  static const char* names[] = {
      "0000000us_0000100us", "0000100us_0000500us", "0000500us_0001000us", "0001000us_0005000us",
      "0005000us_0010000us", "0010000us_0020000us", "0020000us_0040000us", "0040000us_0080000us",
      "0080000us_0160000us", "0160000us_0320000us", "0320000us_0640000us", "0640000us_1000000us",
      "1000000us_inf"};
  return std::string("host.totals.queries.latency.band_") + names[i - 1] + ".count";
}

class MetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    o_.host_id = 42;
    o_.disable_db_metrics = o_.disable_user_metrics = o_.disable_caller_metrics = false;
  }
  std::unique_ptr<QueryMetrics> make() {
    SampleMetricsInputs in;
    in.options = &o_;
    in.clock = &clock_;
    in.tags = tags_;
    in.agent_name = "qv_pgsql_metrics";
    in.db_kind = "pgsql";
    in.events_sink = sink_;
    in.blocker = blocker_;
    auto m = std::make_unique<QueryMetrics>(std::move(in));
    clock_.Advance(1ms);  // past the first quantile interval
    return m;
  }
  std::vector<QueryTag> takenTags() {
    std::vector<QueryTag> out;
    while (auto t = tags_.TryReceive()) out.push_back(*t);
    return out;
  }
  static FakeQueryEvent golden() {
    FakeQueryEvent e;
    e.action = "query";
    e.id = 4660;
    e.duration = 2'000'000;
    e.database = "Shop";
    e.user = "app";
    e.origin = "10.0.0.5:5432";
    e.verb = "select";
    e.examined_rows = 10;
    e.sent_rows = 3;
    return e;
  }

  QaOptions o_;
  core::FakeClock clock_{sec(kT0)};
  QueryTagsChan tags_ = NewQueryTagsChan();
  std::shared_ptr<api_client::EventSink> sink_;
  std::function<void(const std::string&)> blocker_;
};

TEST_F(MetricsTest, GoldenSecond) {
  auto m = make();
  m->OnEvent(golden());
  EXPECT_EQ(takenTags(), (std::vector<QueryTag>{
                             {4660, "db", "shop"}, {4660, "user", "app"}, {4660, "origin", "10_0_0_5"}}));
  auto s = m->OnSecond(sec(kT0 + 1));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Host, 42u);
  EXPECT_EQ(s->Timestamp.Seconds(), kT0 + 1);
  std::vector<std::string> want;
  for (std::string p : {"host.queries.q.0000000000001234", "host.totals.queries", "host.dbs.shop",
                        "host.users.app", "host.callers.10_0_0_5", "host.verbs.select"}) {
    for (std::string v : {".tput=1/c", ".time_us=2000/c", ".p99_latency_us=2000/c",
                          ".rows_examined.tput=10/c", ".rows_sent.tput=3/c"}) {
      want.push_back(p + v);
    }
  }
  for (int b = 1; b <= 13; ++b) want.push_back(band(b) + (b == 4 ? "=1/c" : "=0/c"));
  want.push_back("agents.qv_pgsql_metrics.queries.tput=1/d");
  want.push_back("host.totals.queries.digest_truncated.tput=0/d");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(points(*s), want);
  // Every family was reset: the next second writes zero bands and counters only.
  auto next = m->OnSecond(sec(kT0 + 2));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->GetNumMetrics(), 13u + 2u);
}

TEST_F(MetricsTest, NothingToWriteWithoutQueryFamilies) {
  auto m = make();
  EXPECT_FALSE(m->OnSecond(sec(kT0 + 1)));
  o_.dry_run = true;
  EXPECT_TRUE(m->OnSecond(sec(kT0 + 2)));
}

TEST_F(MetricsTest, EventRules) {
  auto m = make();
  FakeQueryEvent zero = golden();
  zero.duration = 0;
  zero.warnings = 2;
  m->OnEvent(zero);  // rows and warnings, no count
  FakeQueryEvent cursor = golden();
  cursor.action = "close";  // 'c': completed whatever the duration
  cursor.duration = 0;
  cursor.id = 7;
  m->OnEvent(cursor);
  FakeQueryEvent other = golden();
  other.action = "update";  // 'u': ignored, not even counted
  m->OnEvent(other);
  auto s = m->OnSecond(sec(kT0 + 1));
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->Has("host.queries.q.0000000000001234.tput"));
  EXPECT_EQ(s->Get("host.queries.q.0000000000001234.warnings.tput").Value, 2);
  EXPECT_EQ(s->Get("host.queries.q.0000000000001234.rows_examined.tput").Value, 10);
  EXPECT_EQ(s->Get("host.queries.c.0000000000000007.tput").Value, 1);
  EXPECT_EQ(s->Get("agents.qv_pgsql_metrics.queries.tput").Value, 2);
  EXPECT_EQ(s->Get(band(1)).Value, 0);  // duration 0: no band
}

TEST_F(MetricsTest, DatabaseNames) {
  auto m = make();
  FakeQueryEvent blank = golden();
  blank.database = "   ";
  m->OnEvent(blank);
  EXPECT_EQ(takenTags().size(), 2u);  // user, origin: no db tag
  FakeQueryEvent digits = golden();
  digits.database = "db2024";
  m->OnEvent(digits);
  auto tags = takenTags();
  ASSERT_FALSE(tags.empty());
  EXPECT_EQ(tags[0], (QueryTag{4660, "db", "db2024"}));
  auto s = m->OnSecond(sec(kT0 + 1));
  EXPECT_EQ(s->Get("host.dbs.unknown_database.tput").Value, 1);
  EXPECT_TRUE(s->Has("host.dbs.db?.tput"));
}

TEST_F(MetricsTest, ExplainProbeCountsButAddsNoFlagsOrTags) {
  auto m = make();
  FakeQueryEvent e = golden();
  e.tags = {{"qvopts", "sampleexplain"}};
  e.warnings = 3;
  e.slow = true;
  e.error = "boom";
  m->OnEvent(e);
  EXPECT_TRUE(takenTags().empty());
  auto s = m->OnSecond(sec(kT0 + 1));
  EXPECT_EQ(s->Get("host.queries.q.0000000000001234.tput").Value, 1);
  EXPECT_FALSE(s->Has("host.queries.q.0000000000001234.warnings.tput"));
  EXPECT_FALSE(s->Has("host.queries.q.0000000000001234.slow.tput"));
  EXPECT_FALSE(s->Has("host.queries.q.0000000000001234.errors.tput"));
}

TEST_F(MetricsTest, MinuteTickDropsIdleFamilies) {
  auto m = make();
  FakeQueryEvent zero = golden();
  zero.duration = 0;
  m->OnEvent(zero);
  EXPECT_EQ(m->Families(), 5u);  // q id, db, user, caller, verb
  m->OnMinute(sec(kT0 + 60));
  EXPECT_EQ(m->Families(), 0u);
  m->OnEvent(golden());
  m->OnMinute(sec(kT0 + 60));
  EXPECT_EQ(m->Families(), 5u);  // completed executions keep them
}

TEST_F(MetricsTest, HistogramBands) {
  struct Case {
    int64_t ns;
    int band;  // 0: none
  } cases[] = {{100'000, 1}, {100'001, 2}, {1'500'000'000, 13}, {500, 0}, {1'000, 0},
               {1'001, 1},   {1'000'000'000, 12}};
  for (auto c : cases) {
    auto m = make();
    FakeQueryEvent e = golden();
    e.duration = c.ns;
    m->OnEvent(e);
    auto s = m->OnSecond(sec(kT0 + 1));
    for (int b = 1; b <= 13; ++b) {
      EXPECT_EQ(s->Get(band(b)).Value, b == c.band ? 1 : 0) << c.ns << " band " << b;
    }
  }
}

// A slow log is read in bursts (a file at full speed, downloaded portions):
// a second's executions reach the task within microseconds of each other.
// With insertion spaced on the wall clock only the first of a burst reached
// the streams, and the p99 of 1..1000 ms was whichever came first.
TEST_F(MetricsTest, P99OfABurstIsTheNinetyNinthPercentile) {
  auto m = make();
  std::vector<int64_t> ms(1000);
  for (int i = 0; i < 1000; ++i) ms[i] = i + 1;
  std::shuffle(ms.begin(), ms.end(), std::mt19937(7));
  for (int64_t d : ms) {
    FakeQueryEvent e = golden();
    e.duration = d * 1'000'000;
    m->OnEvent(e);  // the clock stands still
  }
  auto s = m->OnSecond(sec(kT0 + 1));
  for (const char* p : {"host.queries.q.0000000000001234", "host.totals.queries", "host.dbs.shop"}) {
    double p99_ms = s->Get(std::string(p) + ".p99_latency_us").Value / 1000;
    EXPECT_GE(p99_ms, 990 - 10) << p;  // rank ceil(0.99 * 1000), within 1% of the ranks
    EXPECT_LE(p99_ms, 990 + 10) << p;
  }
}

// At most kMaxQuantileInserts executions of a second reach the streams, one
// in every (last second's count / kMaxQuantileInserts), so a steady load is
// sampled across the whole second. Here each second's first 3,000 executions
// take 1 ms and the next 6,000 take 1 s.
TEST_F(MetricsTest, QuantileInsertionsAtMost3000ASecondSpreadOverIt) {
  struct Case {
    const char* what;
    int last_second;  // executions in the second before
    double want_ms;
  } cases[] = {
      {"after a quiet second the first 3,000 are taken", 100, 1},
      {"after a busy second one in three is taken", 9000, 1000},
      {"after a far busier second one in thirty", 90000, 1000},
  };
  static_assert(kMaxQuantileInserts == 3000);
  for (const auto& c : cases) {
    auto m = make();
    FakeQueryEvent e = golden();
    for (int i = 0; i < c.last_second; ++i) m->OnEvent(e);
    ASSERT_TRUE(m->OnSecond(sec(kT0 + 1)));
    for (int i = 0; i < 9000; ++i) {
      e.duration = i < 3000 ? 1'000'000 : 1'000'000'000;
      m->OnEvent(e);
    }
    auto s = m->OnSecond(sec(kT0 + 2));
    EXPECT_EQ(s->Get("host.queries.q.0000000000001234.tput").Value, 9000) << c.what;
    EXPECT_EQ(s->Get("host.totals.queries.p99_latency_us").Value / 1000, c.want_ms) << c.what;
  }
}

// A load that repeats one transaction (BEGIN, a slow UPDATE, COMMIT; a
// pgbench script) logs its statements in a fixed cycle: one execution at a
// fixed place in every (count / kMaxQuantileInserts) took the same statement
// each time when the cycle's length shared a factor with that spacing, so the
// other statements had no p99 and the totals' p99 was that one statement's.
TEST_F(MetricsTest, QuantileInsertionsDoNotFollowACycleOfStatements) {
  struct Case {
    const char* what;
    int cycle;  // statements of a transaction; the second of each is slow
  } cases[] = {
      {"a cycle as long as the spacing", 3},
      {"a cycle twice the spacing", 6},
      {"a spacing twice the cycle", 2},
  };
  for (const auto& c : cases) {
    auto m = make();
    auto second = [&](int64_t at) {
      for (int i = 0; i < 9000 / c.cycle * c.cycle; ++i) {
        FakeQueryEvent e = golden();
        e.id = static_cast<uint64_t>(1 + i % c.cycle);
        e.duration = i % c.cycle == 1 ? 1'000'000'000 : 1'000'000;
        m->OnEvent(e);
      }
      return m->OnSecond(sec(at));
    };
    ASSERT_TRUE(second(kT0 + 1));  // 9,000 executions: one in three from here on
    auto s = second(kT0 + 2);
    ASSERT_TRUE(s);
    for (int id = 1; id <= c.cycle; ++id) {
      const std::string f = core::Sprintf("host.queries.q.%016x", id);
      ASSERT_TRUE(s->Has(f + ".p99_latency_us")) << c.what << ": " << f;
      EXPECT_EQ(s->Get(f + ".p99_latency_us").Value / 1000, id == 2 ? 1000 : 1) << c.what << ": " << f;
    }
    // One in every cycle is slow: the 99th percentile of all is a slow one.
    EXPECT_EQ(s->Get("host.totals.queries.p99_latency_us").Value / 1000, 1000) << c.what;
  }
}

// p99_latency_us is the 99th percentile of the second's durations: for a
// family busy enough to flush its stream (more than 500 inserted durations)
// and still holding a partial buffer at the tick, it was the second-smallest
// duration; for fewer than 100 durations, the second-largest.
TEST_F(MetricsTest, P99IsTheNinetyNinthPercentile) {
  struct Case {
    int n;            // durations 1..n ms, shuffled
    double want_ms;   // rank ceil(0.99 * n)
    double slack_ms;  // 1% of the ranks once the stream has flushed
  } cases[] = {{2, 2, 0}, {50, 50, 0}, {150, 149, 0}, {777, 770, 7.77}, {1600, 1584, 16}};
  for (auto c : cases) {
    auto m = make();
    std::vector<int64_t> ms(c.n);
    for (int i = 0; i < c.n; ++i) ms[i] = i + 1;
    std::shuffle(ms.begin(), ms.end(), std::mt19937(5));
    for (int64_t d : ms) {
      FakeQueryEvent e = golden();
      e.duration = d * 1'000'000;
      m->OnEvent(e);
      clock_.Advance(400us);  // as executions read in real time
    }
    auto s = m->OnSecond(sec(kT0 + 1));
    for (const char* p :
         {"host.queries.q.0000000000001234", "host.totals.queries", "host.dbs.shop"}) {
      double p99_ms = s->Get(std::string(p) + ".p99_latency_us").Value / 1000;
      EXPECT_GE(p99_ms, c.want_ms - c.slack_ms) << p << ", " << c.n << " durations";
      EXPECT_LE(p99_ms, c.want_ms + c.slack_ms) << p << ", " << c.n << " durations";
    }
  }
}

TEST_F(MetricsTest, ErrorsWithoutCompletedExecutions) {
  auto m = make();
  FakeQueryEvent e = golden();
  e.duration = 0;
  e.error = "Lock wait timeout";
  m->OnEvent(e);
  m->OnEvent(e);
  auto s = m->OnSecond(sec(kT0 + 1));
  const std::string q = "host.queries.q.0000000000001234";
  EXPECT_FALSE(s->Has(q + ".tput"));
  EXPECT_EQ(s->Get(q + ".errors.tput").Value, 2);
  EXPECT_EQ(s->Get(q + ".errors.pgsql.tput").Value, 2);
  EXPECT_EQ(s->Get(q + ".errors.lock_wait_timeout.tput").Value, 2);
  EXPECT_EQ(s->Get(q + ".errors.pgsql.lock_wait_timeout.tput").Value, 2);
  EXPECT_FALSE(s->Has("host.dbs.shop.errors.pgsql.tput"));  // no kind for tables
  EXPECT_FALSE(s->Has("host.totals.queries.errors.tput"));  // carried over
  m->OnEvent(golden());
  auto next = m->OnSecond(sec(kT0 + 2));
  EXPECT_EQ(next->Get("host.totals.queries.errors.tput").Value, 2);
  EXPECT_EQ(next->Get("host.totals.queries.tput").Value, 1);
}

// Nine tagged executions are written by an unprimed detector, ten are not
// (and their families are dropped).
// An execution is counted once in a tagged family, however often its
// comment gives the pair (also after scrubbing); its query tag goes out once.
TEST_F(MetricsTest, RepeatedCommentTagCountsOnce) {
  struct Case {
    std::vector<agents::proto::query::Tag> tags;
    std::vector<std::string> families;  // each with .tput 1
    size_t comment_tags_offered;
  } cases[] = {
      {{{"app", "shop"}, {"app", "shop"}}, {"app.shop"}, 1},
      {{{"App", "Shop-1"}, {"app", "shop_1"}}, {"app.shop_1"}, 1},
      {{{"app", "shop"}, {"route", "cart"}, {"app", "shop"}}, {"app.shop", "route.cart"}, 2},
  };
  for (const auto& c : cases) {
    auto m = make();
    FakeQueryEvent e = golden();
    e.examined_rows = 10;
    e.tags = c.tags;
    m->OnEvent(e);
    auto s = m->OnSecond(sec(kT0 + 1));
    for (const auto& f : c.families) {
      EXPECT_EQ(s->Get("host.queries.tagged." + f + ".tput").Value, 1) << f;
      EXPECT_EQ(s->Get("host.queries.tagged." + f + ".rows_examined.tput").Value, 10) << f;
    }
    EXPECT_EQ(s->Get("host.totals.queries.tagged.tput").Value, 1);
    EXPECT_EQ(takenTags().size(), 3 + c.comment_tags_offered);  // db, user, origin first
  }
}

TEST_F(MetricsTest, TagMetricsBelowTheRateWhileUnprimed) {
  auto m = make();
  for (int n : {9, 10}) {
    for (int i = 0; i < n; ++i) {
      FakeQueryEvent e = golden();
      e.tags = {{"App", "Shop-" + std::to_string(i)}};
      m->OnEvent(e);
    }
    auto s = m->OnSecond(sec(kT0 + n));
    EXPECT_EQ(s->Get("agents.qv_pgsql_metrics.tags.per_tag_totals").Value, n);
    EXPECT_EQ(s->Has("host.totals.queries.tagged.tput"), n == 9) << n;
    EXPECT_EQ(s->Has("host.queries.tagged.app.shop_0.tput"), n == 9) << n;
    EXPECT_FALSE(s->Has("agents.qv_pgsql_metrics.tags.primed"));
  }
  auto tags = takenTags();
  EXPECT_EQ(tags.back(), (QueryTag{4660, "app", "shop_9"}));
}

// A slow log read at full speed covers minutes of its time within a second
// of the wall clock. The detector counts the tag pairs in the log's seconds,
// and it has watched them long enough once 180 of them have passed: counted
// on the wall clock it stayed unprimed for the whole read, and the tag
// metrics of every second with 10 or more tagged executions were dropped.
TEST_F(MetricsTest, DetectorIsPrimedAfter180SecondsOfTheMetrics) {
  auto m = make();  // the wall clock stands still from here on
  for (int t : {1, 179, 180, 181, 400}) {
    for (int i = 0; i < 10; ++i) {
      FakeQueryEvent e = golden();
      e.tags = {{"app", "shop"}};
      m->OnEvent(e);
    }
    auto s = m->OnSecond(sec(kT0 + t));
    const bool primed = t >= 180;
    EXPECT_EQ(s->Has("agents.qv_pgsql_metrics.tags.primed"), primed) << t;
    EXPECT_EQ(s->Has("host.queries.tagged.app.shop.tput"), primed) << t;
  }
}

// Feeds five buckets of 150 new pairs (140 values of "a", 10 of "b"), one
// active second each, so the detector ends in its high-rate state.
void feedHighRate(QueryMetrics& m, core::FakeClock& clock) {
  for (int k = 0; k < 5; ++k) {
    m.OnSecond(sec(kT0 + 90 * k));
    clock.Advance(90s);
    for (int i = 0; i < 150; ++i) {
      FakeQueryEvent e;
      e.tags = {i < 140 ? agents::proto::query::Tag{"a", "v" + std::to_string(i)}
                        : agents::proto::query::Tag{"b", "w" + std::to_string(i)}};
      m.OnEvent(e);
    }
  }
}

TEST_F(MetricsTest, SingleNameBlockerKeepsTaggingWithNewDetector) {
  auto rec = std::make_shared<api_client::testing::RecordingSink>();
  sink_ = rec;
  std::vector<std::string> blocked;
  blocker_ = [&](const std::string& name) { blocked.push_back(name); };
  auto m = make();
  feedHighRate(*m, clock_);
  testlib::LogCapture log;
  auto s = m->OnSecond(sec(kT0 + 90 * 4 + 1));
  EXPECT_EQ(s->Get("agents.qv_pgsql_metrics.tags.high_rate").Value, 1);
  EXPECT_FALSE(s->Has("host.totals.queries.tagged.tput"));
  EXPECT_EQ(blocked, (std::vector<std::string>{"a"}));  // 140 > 12 = sqrt(150); b's 10 is not
  EXPECT_TRUE(log.Has("tag a triggered the Tag Rate detector [140 in 150; 2 tag names], blocking"))
      << log.Text();
  ASSERT_EQ(rec->Events().size(), 1u);
  EXPECT_EQ(rec->Events()[0].Level, "info");
  EXPECT_EQ(rec->Events()[0].Message,
            "High distinct tag rate detected for \"a\". Tag metrics disabled for that particular tag.");
  EXPECT_TRUE(m->TaggingOn());
  EXPECT_FALSE(o_.disable_tagging);
}

TEST_F(MetricsTest, MisfireBelowTenTimesTheRate) {
  auto m = make();
  // 40 families can never reach 100: a high rate there is a misfire.
  for (int k = 0; k < 5; ++k) {
    m->OnSecond(sec(kT0 + 90 * k));
    clock_.Advance(90s);
    for (int i = 0; i < 40; ++i) {
      FakeQueryEvent e;
      e.tags = {{"a", "v" + std::to_string(i)}};
      m->OnEvent(e);
    }
  }
  testlib::LogCapture log;
  m->OnSecond(sec(kT0 + 90 * 4 + 1));
  EXPECT_EQ(m->Misfires(), 1u);
  EXPECT_TRUE(log.Has("[INFO] pid[")) << log.Text();
  EXPECT_TRUE(log.Has("tagrate detector misfire: 40 < 100 tags; misfire number 1")) << log.Text();
  EXPECT_TRUE(m->TaggingOn());
}

// Against the fake service: the default blocker switches tag metrics off and
// exactly one "High Distinct Tag Rate" event (the closing warn) is posted.
class HighTagRateService : public api_client::testing::ApiTest {};

TEST_F(HighTagRateService, DefaultBlockerSwitchesTaggingOffWithOneEvent) {
  QaOptions o;
  o.host_id = 42;
  core::FakeClock clock{sec(kT0)};
  SampleMetricsInputs in;
  in.options = &o;
  in.clock = &clock;
  in.agent_name = "qv_pgsql_metrics";
  in.events_sink = api_client::EventSinkOf(client_);
  QueryMetrics m(std::move(in));
  clock.Advance(1ms);
  feedHighRate(m, clock);
  auto s = m.OnSecond(sec(kT0 + 90 * 4 + 1));
  EXPECT_TRUE(o.disable_tagging);
  EXPECT_FALSE(m.TaggingOn());
  auto reqs = svc().Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/api/v2/events");
  auto body = reqs[0].BodyJson();
  EXPECT_EQ(body["type"], "High Distinct Tag Rate");
  EXPECT_EQ(body["level"], "warn");
  EXPECT_EQ(body["host"], 42);
  EXPECT_EQ(body["metric"], "agents.qv_pgsql_metrics.tags.avg_tput");
  EXPECT_EQ(body["message"],
            "High distinct tag rate detected. Tag metrics disabled. Please contact Quorvantide for support.");
  EXPECT_EQ(body["uuid"].get<std::string>().size(), 32u);
  // Off is final: tagged events give no tags and no tag metrics any more.
  FakeQueryEvent e;
  e.tags = {{"a", "x"}};
  m.OnEvent(e);
  auto next = m.OnSecond(sec(kT0 + 90 * 4 + 2));
  EXPECT_FALSE(next->Has("agents.qv_pgsql_metrics.tags.per_tag_totals"));
}

// The task around the aggregation: a sample per second tick, the check-in,
// and, in dry-run, the end after the sample of a zero-time tick once the
// events queue is closed. Dry-run makes every tick give a sample, so the
// test never waits for one that will not come.
TEST(SampleMetricsTask, SendsOnSecondTicksAndEnds) {
  QaOptions o;
  o.host_id = 1;
  o.dry_run = true;
  core::FakeClock clock{sec(kT0)};
  SampleMetricsInputs in;
  in.options = &o;
  in.clock = &clock;
  in.events = core::Chan<QueryEventPtr>(16);
  in.metrics = core::Chan<tm::Sample>(4);
  in.seconds = core::Chan<core::WallTime>(1);
  in.minutes = core::Chan<core::WallTime>(1);
  core::FakeClock cclock;
  agents::checkin::Table table(cclock);
  in.checkin = table.Start("SampleMetrics");
  auto events = in.events;
  auto seconds = in.seconds;
  auto metrics = in.metrics;
  clock.Advance(1ms);
  std::thread task([in] { SampleMetrics(in); });
  events.Send(std::make_shared<FakeQueryEvent>());
  // The select may take a tick before the event: tick until a sample holds it.
  bool seen = false;
  for (int i = 1; i <= 50 && !seen; ++i) {
    seconds.Send(sec(kT0 + i));
    auto s = metrics.Receive();
    ASSERT_TRUE(s);
    seen = s->Has("host.queries.q.0000000000001234.tput");
  }
  EXPECT_TRUE(seen);
  events.Close();
  seconds.Send(core::WallTime{});  // dry-run: the last sample, then the end
  EXPECT_TRUE(metrics.Receive());
  task.join();
  EXPECT_EQ(table.Status("SampleMetrics"), "OK");  // written after each sample
}

}  // namespace
}  // namespace agents::dbagent
