// collector_test.cc: polls against the fake API turned into per-minute
// values, and minutes into samples, with fixed times and no tasks.
#include "agents/gcp/collector.h"

#include <gtest/gtest.h>

#include "core/duration.h"
#include "gcp/fake_google.h"
#include "gcp/protojson.h"
#include "testlib/logcapture/log_capture.h"

namespace agents::gcp {
namespace {

using gcp_test::Answer;
using gcp_test::Recorded;
using std::chrono::seconds;

// 2024-05-01 10:00:00 UTC.
constexpr int64_t k1000 = 1714557600;
core::WallTime At(int h, int m, int s) {
  return core::WallTime(seconds(k1000 + (h - 10) * 3600 + m * 60 + s));
}
std::string Rfc(int h, int m, int s) { return ::gcp::FormatTimestamp(At(h, m, s)); }

std::string Point(const std::string& start, const std::string& end, const std::string& value) {
  return R"({"interval":{"startTime":")" + start + R"(","endTime":")" + end + R"("},"value":)" + value + "}";
}

// A gauge point: its end alone, an integer value.
std::string Gauge(const std::string& end, const std::string& v) {
  return R"({"interval":{"endTime":")" + end + R"("},"value":{"int64Value":")" + v + R"("}})";
}

// An integer value as the service writes it, a string.
std::string I64(const std::string& v) { return R"({"int64Value":")" + v + R"("})"; }

std::string Series(const std::vector<std::string>& points) {
  std::string s = R"({"timeSeries":[{"metric":{"type":"t"},"points":[)";
  for (size_t i = 0; i < points.size(); ++i) s += (i ? "," : "") + points[i];
  return s + "]}]}";
}

class CollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::gcp::ClientOptions o{g_.Settings(), xnet::DefaultClient(), nullptr};
    auto c = ::gcp::MetricClient::New(core::Context::Background(), o,
                                      g_.ServiceAccountFile(gcp_test::TempDir("col")));
    ASSERT_TRUE(c) << c.error().text();
    client_ = *c;
  }
  // A registered metric and its poller, started at 10:05:00 (window 10:00).
  MetricPoller& Add(const std::string& name, const char* kind, const char* value_type = "INT64",
                    double factor = 1) {
    EXPECT_TRUE(col_.registerMetric(name, "cloudsql.googleapis.com/" + name, "1", value_type, kind));
    pollers_.push_back(std::make_unique<MetricPoller>(
        col_, *client_, "proj-1", "db-1",
        MetricSpec{"cloudsql.googleapis.com/" + name, name, factor, getTypeAdaptor(value_type)}, At(10, 5, 0)));
    return *pollers_.back();
  }
  void Answer1(const Answer& a) {
    g_.SetApi([a](const Recorded&) { return a; });
  }

  gcp_test::FakeGoogle g_;
  std::shared_ptr<::gcp::MetricClient> client_;
  Collector col_;
  std::vector<std::unique_ptr<MetricPoller>> pollers_;
};

TEST_F(CollectorTest, FilterAndInterval) {
  EXPECT_EQ(metricFilter("cloudsql.googleapis.com/database/up", "proj-1", "db-1"),
            R"(metric.type="cloudsql.googleapis.com/database/up" AND resource.type="cloudsql_database" AND resource.labels.database_id="proj-1:db-1")");
  EXPECT_EQ(metricFilter("a\"b", "p", ""), R"(metric.type="a\"b")");
  auto& p = Add("up", "GAUGE");
  std::vector<Recorded> seen;
  g_.SetApi([&](const Recorded& r) {
    seen.push_back(r);
    return Answer::Json(200, "{}");
  });
  EXPECT_FALSE(p.Poll(core::Context::Background(), At(10, 5, 17) + std::chrono::milliseconds(900)));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(gcp_test::Param(seen[0].query, "filter"),
            R"(metric.type="cloudsql.googleapis.com/up" AND resource.type="cloudsql_database" AND resource.labels.database_id="proj-1:db-1")");
  EXPECT_EQ(gcp_test::Param(seen[0].query, "interval.startTime"), Rfc(10, 0, 0));
  EXPECT_EQ(gcp_test::Param(seen[0].query, "interval.endTime"), Rfc(10, 5, 17));  // whole seconds
}

TEST_F(CollectorTest, GaugePointIsSentAsSixtySamplesSixMinutesLater) {
  auto& p = Add("up", "GAUGE");
  Answer1(Answer::Json(200, Series({R"({"interval":{"endTime":")" + Rfc(10, 3, 27) + R"("},"value":{"int64Value":"1"}})"})));
  ASSERT_FALSE(p.Poll(core::Context::Background(), At(10, 5, 30)));
  EXPECT_EQ(col_.pending(At(10, 3, 0), "up"), 1.0);
  EXPECT_EQ(p.WindowStart(), At(10, 3, 27));

  core::Chan<core::telemetry::Sample> metrics(100);
  EXPECT_FALSE(col_.flush(At(10, 8, 59), 42, metrics));  // 10:02 is not ready... nothing yet
  EXPECT_EQ(metrics.Len(), 0u);
  EXPECT_TRUE(col_.flush(At(10, 9, 59), 42, metrics));
  ASSERT_EQ(metrics.Len(), 60u);
  for (int i = 0; i < 60; ++i) {
    auto s = metrics.TryReceive();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Host, 42u);
    EXPECT_EQ(s->Timestamp.Seconds(), static_cast<uint32_t>(k1000 + 9 * 60 + i));
    auto sp = s->Get("up");
    EXPECT_EQ(sp.Value, 1);
    EXPECT_EQ(sp.Type, 'g');
  }
  EXPECT_FALSE(col_.flush(At(10, 9, 59), 42, metrics));  // sent once
}

TEST_F(CollectorTest, DeltaOfOneMinuteIsPerSecond) {
  auto& p = Add("ops", "DELTA");
  Answer1(Answer::Json(200, Series({Point(Rfc(10, 3, 0), Rfc(10, 4, 0), R"({"int64Value":"120"})")})));
  ASSERT_FALSE(p.Poll(core::Context::Background(), At(10, 5, 30)));
  EXPECT_EQ(col_.pending(At(10, 3, 0), "ops"), 2.0);
}

// Mended: every point of a cumulative series starts at the series' start;
// taken by its end, the series gives its per-second rate.
TEST_F(CollectorTest, CumulativeSeriesGivesItsRate) {
  auto& p = Add("bytes", "CUMULATIVE");
  std::string s0 = Rfc(9, 0, 0);
  Answer1(Answer::Json(200, Series({Point(s0, Rfc(10, 1, 0), R"({"int64Value":"100"})"),
                                    Point(s0, Rfc(10, 3, 0), R"({"int64Value":"400"})"),
                                    Point(s0, Rfc(10, 2, 0), R"({"int64Value":"220"})")})));
  ASSERT_FALSE(p.Poll(core::Context::Background(), At(10, 5, 30)));
  EXPECT_EQ(col_.pending(At(10, 0, 0), "bytes"), std::nullopt);  // the first point is the base
  EXPECT_EQ(col_.pending(At(10, 1, 0), "bytes"), 2.0);           // (220-100)/60 over 10:01-10:02
  EXPECT_EQ(col_.pending(At(10, 2, 0), "bytes"), 3.0);           // (400-220)/60 over 10:02-10:03
  EXPECT_EQ(p.WindowStart(), At(10, 3, 0));
  // The next poll sees the last point again: not accepted twice.
  Answer1(Answer::Json(200, Series({Point(s0, Rfc(10, 3, 0), R"({"int64Value":"400"})"),
                                    Point(s0, Rfc(10, 4, 0), R"({"int64Value":"460"})")})));
  ASSERT_FALSE(p.Poll(core::Context::Background(), At(10, 6, 30)));
  EXPECT_EQ(col_.pending(At(10, 2, 0), "bytes"), 3.0);
  EXPECT_EQ(col_.pending(At(10, 3, 0), "bytes"), 1.0);
}

// Mended: a gauge reading of 0 ("up" = 0: the database is down) is sent.
TEST_F(CollectorTest, GaugeZeroIsSentDeltaZeroIsNot) {
  auto& up = Add("up", "GAUGE");
  Answer1(Answer::Json(200, Series({R"({"interval":{"endTime":")" + Rfc(10, 3, 10) + R"("},"value":{"int64Value":"0"}})"})));
  ASSERT_FALSE(up.Poll(core::Context::Background(), At(10, 5, 30)));
  EXPECT_EQ(col_.pending(At(10, 3, 0), "up"), 0.0);
  auto& ops = Add("ops", "DELTA");
  Answer1(Answer::Json(200, Series({Point(Rfc(10, 3, 0), Rfc(10, 4, 0), R"({"int64Value":"0"})")})));
  ASSERT_FALSE(ops.Poll(core::Context::Background(), At(10, 5, 30)));
  EXPECT_EQ(col_.pending(At(10, 3, 0), "ops"), std::nullopt);
  // A negative gauge reading is dropped, never sent as a 0 reading.
  auto& lag = Add("lag", "GAUGE", "DOUBLE");
  Answer1(Answer::Json(200, Series({R"({"interval":{"endTime":")" + Rfc(10, 3, 10) + R"("},"value":{"doubleValue":-3}})"})));
  ASSERT_FALSE(lag.Poll(core::Context::Background(), At(10, 5, 30)));
  EXPECT_EQ(col_.pending(At(10, 3, 0), "lag"), std::nullopt);
  core::Chan<core::telemetry::Sample> metrics(100);
  ASSERT_TRUE(col_.flush(At(10, 9, 59), 1, metrics));
  auto s = metrics.TryReceive();
  ASSERT_TRUE(s && s->Has("up"));
  EXPECT_EQ(s->Get("up").Value, 0);
  EXPECT_FALSE(s->Has("ops"));
  EXPECT_FALSE(s->Has("lag"));
}

// A "NaN" reading is no reading: it must not be sent as a 0 ("down").
TEST_F(CollectorTest, NaNGaugeIsNoReading) {
  auto& up = Add("load", "GAUGE", "DOUBLE");
  Answer1(Answer::Json(200, Series({R"({"interval":{"endTime":")" + Rfc(10, 3, 10) + R"("},"value":{"doubleValue":"NaN"}})"})));
  ASSERT_FALSE(up.Poll(core::Context::Background(), At(10, 5, 30)));
  EXPECT_EQ(col_.pending(At(10, 3, 0), "load"), std::nullopt);
  EXPECT_EQ(up.WindowStart(), At(10, 0, 0));
}

TEST_F(CollectorTest, SameStartIsNotAcceptedTwice) {
  auto& p = Add("ops", "DELTA");
  Answer1(Answer::Json(200, Series({Point(Rfc(10, 3, 0), Rfc(10, 4, 0), R"({"int64Value":"120"})")})));
  ASSERT_FALSE(p.Poll(core::Context::Background(), At(10, 5, 30)));
  auto r = col_.addPoint("ops", 1, {600, At(10, 3, 0), At(10, 4, 0)});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->accepted);
  EXPECT_EQ(col_.pending(At(10, 3, 0), "ops"), 2.0);
  EXPECT_EQ(p.WindowStart(), At(10, 4, 0));
}

// Each of these removes only its own metric (Poll says "remove"); CANCELLED
// and a malformed page change nothing.
TEST_F(CollectorTest, FailuresRemoveOnlyTheirMetric) {
  std::vector<std::string> many;
  for (int i = 0; i < 1001; ++i) {
    many.push_back(R"({"interval":{"endTime":")" + Rfc(10, 1, 0) + R"("},"value":{"int64Value":"1"}})");
  }
  struct Case {
    const char* what;
    Answer answer;
    bool removed;
    const char* log;
  } cases[] = {
      {"misaligned delta", Answer::Json(200, Series({Point(Rfc(10, 3, 30), Rfc(10, 4, 30), R"({"int64Value":"5"})")})),
       true, "cannot be processed: misaligned"},
      {"not found", gcp_test::ApiErrorAnswer(404, "NOT_FOUND", "gone"), true, "not found for resource \"db-1\", removing"},
      {"invalid argument", gcp_test::ApiErrorAnswer(400, "INVALID_ARGUMENT", "bad"), true,
       "failed with InvalidArgument for resource \"db-1\", removing"},
      {"1001 points", Answer::Json(200, Series(many)), true, "returned more than 1000 points"},
      {"empty series", Answer::Json(200, Series({})), true, "returned no new points (current:0) and !iteratorDone, removing"},
      {"cancelled", gcp_test::ApiErrorAnswer(499, "CANCELLED", "cancelled"), false, nullptr},
      {"malformed page", Answer::Json(200, R"({"timeSeries":[{"points":"x"}]})"), false,
       "Next() code=13 (\"Internal\")"},
      {"unavailable", gcp_test::ApiErrorAnswer(503, "UNAVAILABLE", "later"), false, "Next() code=14 (\"Unavailable\")"},
  };
  for (const auto& c : cases) {
    testlib::LogCapture log(6);
    auto& other = Add(std::string("other-") + c.what, "DELTA");
    auto& p = Add(c.what, "DELTA");
    Answer1(c.answer);
    EXPECT_EQ(p.Poll(core::Context::Background(), At(10, 5, 30)), c.removed) << c.what;
    if (c.log != nullptr) {
      EXPECT_EQ(log.Grep(c.log).size(), 1u) << c.what;
    }
    if (!c.removed) {
      EXPECT_EQ(p.WindowStart(), At(10, 0, 0)) << c.what;  // nothing changed
      EXPECT_EQ(col_.state(c.what)->startTime, std::nullopt) << c.what;
    }
    // The other metric still polls and takes points.
    Answer1(Answer::Json(200, Series({Point(Rfc(10, 3, 0), Rfc(10, 4, 0), R"({"int64Value":"60"})")})));
    EXPECT_FALSE(other.Poll(core::Context::Background(), At(10, 5, 30))) << c.what;
    EXPECT_EQ(col_.pending(At(10, 3, 0), std::string("other-") + c.what), 1.0) << c.what;
  }
}

// The wall clock set back behind the newest point taken: the service would
// refuse the interval (end before start) as an invalid argument, and that
// removed the metric for good. No such request goes out; once the clock is
// past the window again the metric polls and takes points as before.
TEST_F(CollectorTest, ClockBehindTheWindowKeepsTheMetric) {
  auto& p = Add("ops", "DELTA");
  std::vector<std::pair<std::string, std::string>> asked;
  std::string page = Series({Point(Rfc(10, 3, 0), Rfc(10, 4, 0), R"({"int64Value":"120"})")});
  g_.SetApi([&](const Recorded& r) {
    auto from = gcp_test::Param(r.query, "interval.startTime");
    auto to = gcp_test::Param(r.query, "interval.endTime");
    asked.push_back({from, to});
    if (::gcp::ParseTimestamp(to).value() < ::gcp::ParseTimestamp(from).value()) {
      return gcp_test::ApiErrorAnswer(400, "INVALID_ARGUMENT", "end time before start time");
    }
    return Answer::Json(200, page);
  });
  ASSERT_FALSE(p.Poll(core::Context::Background(), At(10, 5, 30)));
  ASSERT_EQ(p.WindowStart(), At(10, 4, 0));
  for (core::Duration back : {core::Duration(std::chrono::hours(24)), core::Duration(seconds(91))}) {
    EXPECT_FALSE(p.Poll(core::Context::Background(), At(10, 5, 30) - back))
        << "removed with the clock set back " << core::FormatDuration(back);
  }
  EXPECT_EQ(asked.size(), 1u) << "a request whose interval ends before it starts";
  page = Series({Point(Rfc(10, 4, 0), Rfc(10, 5, 0), R"({"int64Value":"60"})")});
  ASSERT_FALSE(p.Poll(core::Context::Background(), At(10, 6, 30)));
  EXPECT_EQ(p.WindowStart(), At(10, 5, 0));
  EXPECT_EQ(col_.pending(At(10, 4, 0), "ops"), 1.0);
}

// Edge points through a poll: a counter that goes down, a missing minute, a
// point on a minute's boundary, readings of 0. Each row's points come in one
// answer; the minutes 10:00 to 10:05 hold exactly the wanted values.
TEST_F(CollectorTest, EdgePointsTable) {
  const std::string s0 = Rfc(9, 0, 0), s1 = Rfc(10, 2, 30);
  struct Row {
    const char* what;
    const char* kind;
    std::vector<std::string> points;
    std::map<int, double> want;  // minute past 10:00 -> pending value
  };
  const std::vector<Row> rows = {
      {"counter reset", "CUMULATIVE",
       {Point(s0, Rfc(10, 1, 0), I64("100")), Point(s0, Rfc(10, 2, 0), I64("160")),
        Point(s1, Rfc(10, 3, 0), I64("40")), Point(s1, Rfc(10, 4, 0), I64("100"))},
       {{1, 1}, {3, 1}}},
      // Restarted (a new start) and already past its old value: the first
      // point of the new series is its base, not a rise over the old one.
      {"counter restarted above its old value", "CUMULATIVE",
       {Point(s0, Rfc(10, 1, 0), I64("100")), Point(s0, Rfc(10, 2, 0), I64("160")),
        Point(s1, Rfc(10, 3, 0), I64("200")), Point(s1, Rfc(10, 4, 0), I64("260"))},
       {{1, 1}, {3, 1}}},
      {"counter missing minute", "CUMULATIVE",
       {Point(s0, Rfc(10, 1, 0), I64("100")), Point(s0, Rfc(10, 3, 0), I64("220"))},
       {{2, 1}}},
      {"counter from 0", "CUMULATIVE",
       {Point(s0, Rfc(10, 1, 0), I64("0")), Point(s0, Rfc(10, 2, 0), I64("60")), Point(s0, Rfc(10, 3, 0), I64("120"))},
       {{2, 1}}},
      // A point of another value type is skipped: the counter keeps its base.
      {"counter with a foreign value", "CUMULATIVE",
       {Point(s0, Rfc(10, 1, 0), I64("100")), Point(s0, Rfc(10, 2, 0), R"({"doubleValue":5.5})"),
        Point(s0, Rfc(10, 3, 0), I64("220"))},
       {{2, 1}}},
      // A counter's rise up to an end on a minute's boundary is that of the
      // minute before, as a delta point ending there is; an end inside a
      // minute counts for that minute.
      {"counter and delta of one minute", "CUMULATIVE",
       {Point(s0, Rfc(10, 2, 0), I64("100")), Point(s0, Rfc(10, 3, 0), I64("160"))},
       {{2, 1}}},
      {"counter ending inside a minute", "CUMULATIVE",
       {Point(s0, Rfc(10, 2, 30), I64("100")), Point(s0, Rfc(10, 3, 30), I64("160"))},
       {{3, 1}}},
      {"delta missing minute", "DELTA",
       {Point(Rfc(10, 1, 0), Rfc(10, 2, 0), I64("60")), Point(Rfc(10, 3, 0), Rfc(10, 4, 0), I64("120"))},
       {{1, 1}, {3, 2}}},
      {"delta zero", "DELTA", {Point(Rfc(10, 3, 0), Rfc(10, 4, 0), I64("0"))}, {}},
      {"gauge on the boundary", "GAUGE", {Gauge(Rfc(10, 4, 0), "5")}, {{4, 5}}},
      {"gauge a second before it", "GAUGE", {Gauge(Rfc(10, 3, 59), "6")}, {{3, 6}}},
      {"gauge zero", "GAUGE", {Gauge(Rfc(10, 3, 10), "0")}, {{3, 0}}},
      {"gauges of two minutes", "GAUGE", {Gauge(Rfc(10, 2, 10), "3"), Gauge(Rfc(10, 3, 10), "4")}, {{2, 3}, {3, 4}}},
  };
  for (const auto& r : rows) {
    auto& p = Add(r.what, r.kind);
    Answer1(Answer::Json(200, Series(r.points)));
    ASSERT_FALSE(p.Poll(core::Context::Background(), At(10, 5, 30))) << r.what;
    for (int m = 0; m <= 5; ++m) {
      auto it = r.want.find(m);
      EXPECT_EQ(col_.pending(At(10, m, 0), r.what), it == r.want.end() ? std::nullopt : std::optional(it->second))
          << r.what << " at 10:0" << m;
    }
  }
}

// A time at the very ends of the clock's range (1677, 2262) in an answer is
// refused with its point: rounding it to the second, or cutting it to its
// minute, would overflow. The good points of the answer still count, and the
// window does not move to the bad one's end (no later point would be read).
TEST_F(CollectorTest, TimesAtTheEndsOfTheClockAreRefused) {
  const std::string first = "1677-09-21T00:12:44Z";           // the first whole second the clock holds
  const std::string last = "2262-04-11T23:47:16.854775807Z";  // the clock's last instant
  const std::string late = "2262-04-11T23:47:16.6Z";          // rounds up past the last
  struct Row {
    const char* what;
    const char* kind;
    std::vector<std::string> points;
    int minute;  // past 10:00: the one pending value, 2
    core::WallTime window;
  } rows[] = {
      {"gauge rounding past the end", "GAUGE", {Gauge(Rfc(10, 2, 10), "2"), Gauge(late, "9")}, 2, At(10, 2, 10)},
      {"gauge at the end", "GAUGE", {Gauge(Rfc(10, 2, 10), "2"), Gauge(last, "9")}, 2, At(10, 2, 10)},
      {"delta ending at the end", "DELTA",
       {Point(Rfc(10, 2, 0), Rfc(10, 3, 0), I64("120")), Point(last, last, I64("60"))}, 2, At(10, 3, 0)},
      {"counter started at the beginning", "CUMULATIVE",
       {Point(Rfc(9, 0, 0), Rfc(10, 1, 0), I64("100")), Point(first, Rfc(10, 1, 30), I64("400")),
        Point(Rfc(9, 0, 0), Rfc(10, 2, 0), I64("220"))},
       1, At(10, 2, 0)},
  };
  for (const auto& r : rows) {
    auto& p = Add(r.what, r.kind);
    Answer1(Answer::Json(200, Series(r.points)));
    ASSERT_FALSE(p.Poll(core::Context::Background(), At(10, 5, 30))) << r.what;
    for (int m = 0; m <= 5; ++m) {
      EXPECT_EQ(col_.pending(At(10, m, 0), r.what), m == r.minute ? std::optional(2.0) : std::nullopt)
          << r.what << " at 10:0" << m;
    }
    EXPECT_EQ(p.WindowStart(), r.window) << r.what;
  }
}

// A point ending after the interval asked for (years ahead, or just past
// the request's end) is no answer to it: it is skipped with the window left
// where the good points put it, so the next poll asks again from there and
// takes the points that come. Taken, it moved the window to its end and the
// metric asked for nothing more until the clock got there.
TEST_F(CollectorTest, PointsEndingAfterTheAskedIntervalAreSkipped) {
  const std::string years = "2200-01-01T00:00:00Z";
  struct Row {
    const char* what;
    const char* kind;
    std::vector<std::string> points;  // one good point in the minute 10:02, worth 2
    std::string next;                 // a good point in the minute 10:05
    core::WallTime window;
  } rows[] = {
      {"gauge years ahead", "GAUGE", {Gauge(Rfc(10, 2, 10), "2"), Gauge(years, "9")}, Gauge(Rfc(10, 5, 40), "2"),
       At(10, 2, 10)},
      {"gauge a second past the end", "GAUGE", {Gauge(Rfc(10, 2, 10), "2"), Gauge(Rfc(10, 5, 31), "9")},
       Gauge(Rfc(10, 5, 40), "2"), At(10, 2, 10)},
      {"delta years ahead", "DELTA",
       {Point(Rfc(10, 2, 0), Rfc(10, 3, 0), I64("120")), Point("2199-12-31T23:59:00Z", years, I64("60"))},
       Point(Rfc(10, 5, 0), Rfc(10, 6, 0), I64("120")), At(10, 3, 0)},
  };
  for (const auto& r : rows) {
    auto& p = Add(r.what, r.kind);
    Answer1(Answer::Json(200, Series(r.points)));
    ASSERT_FALSE(p.Poll(core::Context::Background(), At(10, 5, 30))) << r.what;
    EXPECT_EQ(col_.pending(At(10, 2, 0), r.what), 2.0) << r.what;
    EXPECT_EQ(p.WindowStart(), r.window) << r.what;
    std::vector<std::string> asked_from;
    g_.SetApi([&](const Recorded& rec) {
      asked_from.push_back(gcp_test::Param(rec.query, "interval.startTime"));
      return Answer::Json(200, Series({r.next}));
    });
    ASSERT_FALSE(p.Poll(core::Context::Background(), At(10, 6, 30))) << r.what;
    EXPECT_EQ(asked_from, std::vector<std::string>{::gcp::FormatTimestamp(r.window)}) << r.what;
    EXPECT_EQ(col_.pending(At(10, 5, 0), r.what), 2.0) << r.what << ": the next point";
  }
}

// The minute still running is not sent with the minute six before it; it
// goes out six minutes later, stamped with that minute's seconds.
TEST_F(CollectorTest, TheLastPartialMinuteWaitsItsTurn) {
  auto& p = Add("up", "GAUGE");
  Answer1(Answer::Json(200, Series({R"({"interval":{"endTime":")" + Rfc(10, 3, 20) + R"("},"value":{"int64Value":"1"}})",
                                    R"({"interval":{"endTime":")" + Rfc(10, 9, 30) + R"("},"value":{"int64Value":"2"}})"})));
  ASSERT_FALSE(p.Poll(core::Context::Background(), At(10, 9, 45)));
  core::Chan<core::telemetry::Sample> metrics(100);
  ASSERT_TRUE(col_.flush(At(10, 9, 59), 7, metrics));
  ASSERT_EQ(metrics.Len(), 60u);
  for (int i = 0; i < 60; ++i) EXPECT_EQ(metrics.TryReceive()->Get("up").Value, 1);
  EXPECT_EQ(col_.pending(At(10, 9, 0), "up"), 2.0);
  EXPECT_FALSE(col_.flush(At(10, 14, 59), 7, metrics));
  ASSERT_TRUE(col_.flush(At(10, 15, 59), 7, metrics));
  ASSERT_EQ(metrics.Len(), 60u);
  for (int i = 0; i < 60; ++i) {
    auto s = metrics.TryReceive();
    EXPECT_EQ(s->Timestamp.Seconds(), static_cast<uint32_t>(k1000 + 15 * 60 + i));
    EXPECT_EQ(s->Get("up").Value, 2);
  }
}

TEST(Derive, Kinds) {
  metricState st;
  EXPECT_EQ(derive(MetricKind::kDelta, st, 120, At(10, 3, 0)), 2);
  EXPECT_EQ(st.value, 120);
  EXPECT_EQ(derive(MetricKind::kGauge, st, 7, At(10, 4, 0)), 7);
  EXPECT_EQ(derive(MetricKind::kGauge, st, -1, At(10, 5, 0)), 0);
  EXPECT_EQ(st.value, 0);
  metricState c;
  EXPECT_EQ(derive(MetricKind::kCumulative, c, 100, At(10, 0, 0)), 0);    // base
  EXPECT_EQ(derive(MetricKind::kCumulative, c, 160, At(10, 0, 30)), 2);   // 60 over 30 s
  EXPECT_EQ(derive(MetricKind::kCumulative, c, 50, At(10, 1, 0)), 0);     // reset
  EXPECT_EQ(derive(MetricKind::kCumulative, c, 80, At(10, 1, 0)), 0);     // no time passed
  EXPECT_EQ(c.startTime, At(10, 1, 0));
}

}  // namespace
}  // namespace agents::gcp
