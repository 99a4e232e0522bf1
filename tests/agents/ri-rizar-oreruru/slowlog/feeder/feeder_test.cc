// feeder_test.cc: the slow-log feeder's log clock, and the feeder over its
// queues with the real per-second metrics task.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "agents/dbagent/query_log.h"
#include "agents/ri-rizar-oreruru/slowlog/slowlog.h"
#include "core/format.h"
#include "core/latch.h"
#include "testlib/logcapture/log_capture.h"
#include "testlib/nothreads/no_threads.h"
#include "testlib/tempdir/temp_dir.h"

namespace agents::ri_rizar_oreruru::slowlog {
namespace {

using namespace std::chrono_literals;
using Checkin = LogClock::Step::Checkin;

core::WallTime sec(int64_t s, core::Duration extra = core::Duration::zero()) {
  return core::WallTime(std::chrono::seconds(s)) + extra;
}

TEST(LogClock, TicksOnlyForLaterSecondsAfterTheFirst) {
  core::FakeClock wall(sec(200));
  LogClock c(/*with_resets=*/false, wall);
  std::vector<int64_t> ticks;
  for (auto t : {sec(100, 100ms), sec(100, 900ms), sec(101, 5ms), sec(103, 7ms)}) {
    auto st = c.Next(t);
    if (st.tick) {
      ticks.push_back(std::chrono::duration_cast<std::chrono::seconds>(st.tick->time_since_epoch()).count());
      EXPECT_EQ(*st.tick, t);  // the first event's own completion time
      EXPECT_EQ(st.checkin, Checkin::kOk);
    }
  }
  EXPECT_EQ(ticks, (std::vector<int64_t>{101, 103}));
}

TEST(LogClock, BackwardSecondIsAnErrorAndKeepsTheLastSecond) {
  core::FakeClock wall(sec(200));
  LogClock c(false, wall);
  c.Next(sec(102));
  c.Next(sec(103));
  auto st = c.Next(sec(101));
  EXPECT_FALSE(st.tick);
  EXPECT_EQ(st.checkin, Checkin::kError);
  ASSERT_TRUE(st.error);
  EXPECT_EQ(*st.error, "ts decreased from 103 to 101");
  EXPECT_EQ(c.LastSecond(), 103);
}

// Statement lines carry whole seconds, so a busy server's log reads one
// second back now and then (PostgreSQL 15 under pgbench, 8 clients: 27 times
// in 6 s): a statement stamped 15:53:52 that ran 17.908 ms, logged after one
// of another backend that ended at 15:53:53.000216. Not an error, no tick; a
// step of two seconds back still is one.
TEST(LogClock, OneSecondBackIsTheStampsResolution) {
  core::FakeClock wall(sec(200));
  for (bool resets : {false, true}) {
    SCOPED_TRACE(resets);
    LogClock c(resets, wall);
    c.Next(sec(152, 10ms));
    ASSERT_TRUE(c.Next(sec(153, 216us)).tick);
    auto back = c.Next(sec(152, 17908us));
    EXPECT_FALSE(back.tick);
    EXPECT_FALSE(back.error);
    EXPECT_EQ(back.checkin, Checkin::kNone);
    EXPECT_EQ(c.LastSecond(), 153);
    EXPECT_TRUE(c.Next(sec(154)).tick);
    auto two = c.Next(sec(152));
    ASSERT_TRUE(two.error);
    EXPECT_EQ(*two.error, "ts decreased from 154 to 152");
    EXPECT_EQ(two.checkin, Checkin::kError);
  }
}

// A forged line from a far year (a statement's text can hold line breaks)
// must not hold the log's clock there: later real events still tick.
TEST(LogClock, TimeFarAheadOfTheWallClockIsNotFollowed) {
  core::FakeClock wall(sec(10'000));
  for (bool resets : {false, true}) {
    SCOPED_TRACE(resets);
    LogClock c(resets, wall);
    // As the first event, and after one.
    auto first = c.Next(sec(10'000 + 86'400 + 1));
    EXPECT_EQ(first.checkin, Checkin::kError);
    EXPECT_EQ(c.LastSecond(), 0);
    c.Next(sec(9'990));
    auto st = c.Next(sec(8'000'000'000));  // year 2223
    EXPECT_FALSE(st.tick);
    EXPECT_EQ(st.checkin, Checkin::kError);
    ASSERT_TRUE(st.error);
    EXPECT_EQ(*st.error, "ts 8000000000 ahead of the clock (10000); not followed");
    EXPECT_EQ(c.LastSecond(), 9'990);
    auto next = c.Next(sec(9'991));
    ASSERT_TRUE(next.tick);
    EXPECT_EQ(next.checkin, Checkin::kOk);
    // A day ahead is still the log's time (a skewed but plausible clock).
    EXPECT_TRUE(c.Next(sec(10'000 + 86'400)).tick);
    EXPECT_EQ(c.LastSecond(), 10'000 + 86'400);
  }
}

// Guards: resets are asked for at lag counts 10, 20, ..., one count per
// wall-clock second however many events it holds; a lag of 60 s is fine.
TEST(LogClock, LagCountsWallSecondsAndResetsEveryTenth) {
  core::FakeClock wall(sec(10'000));
  LogClock c(/*with_resets=*/true, wall);
  int64_t log = 10'000 - 200;
  c.Next(sec(log));
  std::vector<int64_t> resets_at;
  for (int i = 1; i <= 25; ++i) {
    wall.Advance(1s);
    for (int j = 0; j < 3; ++j) {  // three new log seconds within one wall second
      auto st = c.Next(sec(++log));
      EXPECT_EQ(st.checkin, Checkin::kError);
      if (st.reset) {
        resets_at.push_back(c.LagCount());
        ASSERT_TRUE(st.lag);
        EXPECT_GT(*st.lag, 60s);
      }
    }
  }
  EXPECT_EQ(resets_at, (std::vector<int64_t>{10, 20}));
  // Back within 60 s: Ok, and the count starts again.
  auto st = c.Next(wall.Now() - 60s);
  EXPECT_EQ(st.checkin, Checkin::kOk);
  EXPECT_EQ(c.LagCount(), 0);
}

TEST(LogClock, WithoutResetsALateLogIsFine) {
  core::FakeClock wall(sec(100'000));
  LogClock c(false, wall);
  c.Next(sec(1000));
  auto st = c.Next(sec(1001));
  EXPECT_EQ(st.checkin, Checkin::kOk);
  EXPECT_FALSE(st.reset);
}

// Lines for one statement of the test family completing in second `s` of
// 2020-05-01 10:00.
std::vector<std::string> statement(int s, const std::string& text = "SELECT 1") {
  std::string p = core::Sprintf("2020-05-01 10:00:%02d UTC:10.0.0.5(51234):app@shop:[4711]:LOG:  ", s);
  return {p + "statement: " + text, p + "duration: 0.250 ms"};
}
int64_t at(int s) { return 1588327200 + s; }

struct Run {
  std::vector<core::telemetry::Sample> samples;
  size_t sampled = 0;
};

// Feeds lines through the parser and the feeder; stats_cap/hold: the stats
// queue's size and whether the sampling side is stalled until the end; wall:
// the feeder's clock (none: the real one).
Run feed(const std::vector<std::string>& lines, size_t stats_cap = kStatsCapacity, bool hold = false,
         std::optional<core::WallTime> wall = std::nullopt) {
  parser::Events events(parser::kEventsCapacity);
  {
    parser::Parser p(events);
    for (const auto& l : lines) p.Line(l);
  }
  events.Close();
  core::FakeClock clock;
  checkin::Table table(clock);
  core::Chan<core::telemetry::Sample> metrics(1000);
  core::Chan<EventPtr> stats(stats_cap);
  core::Chan<bool> release(0);
  Run r;
  FeederInputs in;
  in.events = events;
  in.metrics = metrics;
  in.checkins = &table;
  core::FakeClock feeder_clock(wall.value_or(core::WallTime()));
  if (wall) in.clock = &feeder_clock;
  in.stats_events = stats;
  in.stats_body = [&](core::Chan<EventPtr> q) {
    if (hold) (void)release.Receive();
    while (auto e = q.Receive()) ++r.sampled;
  };
  core::Chan<bool> done(1);
  auto t = core::StartTask("feeder", [&] {
    SampleMetricsSL(in);
    done.Send(true);
  });
  if (hold) {
    // The feeder fills the stats queue and drops the rest, then closes it.
    while (!stats.Closed()) usleep(1000);
    release.Close();
  }
  done.Receive();
  t.Join();
  while (auto s = metrics.TryReceive()) r.samples.push_back(std::move(*s));
  return r;
}

// The process reaches its thread limit between the feeder's two task starts:
// the start's failure reaches the caller, and the task that did start (it
// uses the feeder's locals) has ended by then instead of outliving them.
TEST(Feeder, FailedSecondStartEndsTheFirstTaskBeforeReturning) {
  parser::Events events(parser::kEventsCapacity);
  core::FakeClock clock;
  checkin::Table table(clock);
  FeederInputs in;
  in.events = events;
  in.metrics = core::Chan<core::telemetry::Sample>(10);
  in.checkins = &table;
  in.clock = &clock;
  auto first_ended = std::make_shared<core::Latch>();
  int starts = 0;
  in.start_task = [&](std::string name, std::function<void()> fn) {
    if (++starts == 1) {
      return core::StartTask(std::move(name), [fn = std::move(fn), first_ended] {
        fn();
        first_ended->Set();
      });
    }
    testlib::NoThreadCanStart limit;
    return core::StartTask(std::move(name), std::move(fn));
  };
  EXPECT_THROW(SampleMetricsSL(in), std::system_error);
  EXPECT_EQ(starts, 2);
  EXPECT_TRUE(first_ended->IsSet());
  events.Close();
}

TEST(Feeder, MetricsFollowLogSecondsAndTheLastOneIsWritten) {
  std::vector<std::string> lines;
  for (int s : {0, 0, 1, 3, 3, 3}) {
    auto st = statement(s);
    lines.insert(lines.end(), st.begin(), st.end());
  }
  auto r = feed(lines);
  std::vector<int64_t> seconds;
  double total = 0;
  for (const auto& s : r.samples) {
    seconds.push_back(s.Timestamp.Seconds());
    total += s.Get("host.totals.queries.tput").Value;
  }
  // Each second is written on the tick of the next one; the last on the
  // final tick.
  EXPECT_EQ(seconds, (std::vector<int64_t>{at(1), at(3), at(4)}));
  EXPECT_EQ(total, 6);
  EXPECT_EQ(r.sampled, 6u);
}

TEST(Feeder, FullStatsQueueDropsFromSamplingOnly) {
  std::vector<std::string> lines;
  for (int i = 0; i < 50; ++i) {
    auto st = statement(i % 60);
    lines.insert(lines.end(), st.begin(), st.end());
  }
  auto r = feed(lines, /*stats_cap=*/4, /*hold=*/true);
  double total = 0;
  for (const auto& s : r.samples) total += s.Get("host.totals.queries.tput").Value;
  EXPECT_EQ(total, 50);
  EXPECT_EQ(r.sampled, 4u);
}

TEST(Feeder, BackwardSecondReportsAndStillFeedsBothSides) {
  std::vector<std::string> lines;
  for (int s : {2, 3, 1}) {
    auto st = statement(s);
    lines.insert(lines.end(), st.begin(), st.end());
  }
  testlib::LogCapture log;
  auto r = feed(lines);
  EXPECT_EQ(log.Grep(core::Sprintf("sampleMetricsSL: ts decreased from %d to %d", at(3), at(1))).size(), 1u);
  double total = 0;
  for (const auto& s : r.samples) total += s.Get("host.totals.queries.tput").Value;
  EXPECT_EQ(total, 3);
  EXPECT_EQ(r.sampled, 3u);
}

// Durations near the longest the parser accepts (the statement's time plus
// the duration must fit the nanosecond clock) add up past int64 within one
// second: the sums stop at the largest value instead of wrapping negative.
TEST(Feeder, DurationSumsAtTheParsersBoundDoNotWrap) {
  const std::string p = "2020-05-01 10:00:00 UTC:10.0.0.5(51234):app@shop:[4711]:LOG:  ";
  constexpr double kMaxUs = double(INT64_MAX / 1000);
  struct Case {
    std::vector<std::string> durations;  // ms, one statement each, same completion second
    double want_us;
  } cases[] = {
      {{"7000000000000.000"}, 7e15},
      {{"7000000000000.000", "7000000000000.000"}, kMaxUs},
      {{"5000000000000.000", "5000000000000.000", "5000000000000.000"}, kMaxUs},
  };
  for (const auto& c : cases) {
    std::vector<std::string> lines;
    for (const auto& d : c.durations) {
      lines.push_back(p + "statement: SELECT 1");
      lines.push_back(p + "duration: " + d + " ms");
    }
    // Such durations complete two centuries after the log line: the wall
    // clock is put past them so that the log's clock follows.
    auto r = feed(lines, kStatsCapacity, false, sec(9'000'000'000));
    ASSERT_EQ(r.samples.size(), 1u) << c.durations.size();
    for (const char* name : {"host.totals.queries.time_us", "host.verbs.select.time_us",
                             "host.dbs.shop.time_us", "host.users.app.time_us"}) {
      EXPECT_EQ(r.samples[0].Get(name).Value, c.want_us) << name << " " << c.durations.size();
    }
  }
}

// Slow statements of distinct queries are all selected (important, within
// the per-minute limit of 120); with room in the agent's samples queue every
// one of them must reach it, however fast they come.
TEST(Feeder, SelectedSamplesReachTheSamplesQueueWhileItHasRoom) {
  const std::string p = "2020-05-01 10:00:00 UTC:10.0.0.5(51234):app@shop:[4711]:LOG:  ";
  parser::Events events(parser::kEventsCapacity);
  {
    parser::Parser parse(events);
    for (int i = 0; i < 120; ++i) {
      // Letters only: digits in names would be masked into one digest.
      std::string table = "t";
      for (int n = i; n > 0; n /= 26) table += char('a' + n % 26);
      parse.Line(p + "statement: SELECT a FROM " + table);
      parse.Line(p + "duration: 2000.000 ms");
    }
  }
  events.Close();
  checkin::Table table;
  FeederInputs in;
  in.events = events;
  in.metrics = core::Chan<core::telemetry::Sample>(1000);
  in.checkins = &table;
  SamplesChan samples(256);
  in.samples = samples;
  SampleMetricsSL(in);
  std::set<uint64_t> ids;
  while (auto s = samples.TryReceive()) ids.insert((*s)->Query);
  EXPECT_EQ(ids.size(), 120u);
}

// Idle query families are dropped a minute after the last sweep even when
// the wall clock was set back meanwhile: a second after the drop has no query
// family left and writes no sample.
TEST(Feeder, IdleFamiliesAreDroppedAfterTheWallClockWasSetBack) {
  auto event = [](int s) {
    std::vector<std::string> lines = statement(s);
    lines[1] = lines[1].substr(0, lines[1].find("duration: ")) + "duration: 0.000 ms";  // never counts
    return lines;
  };
  parser::Events events(0);  // a send returns once the feeder has taken the event
  core::FakeClock clock(sec(at(0)));
  checkin::Table table(clock);
  core::Chan<core::telemetry::Sample> metrics(1000);
  FeederInputs in;
  in.events = events;
  in.metrics = metrics;
  in.checkins = &table;
  in.clock = &clock;
  in.stats_body = [](core::Chan<EventPtr> q) {
    while (q.Receive()) {
    }
  };
  auto t = core::StartTask("feeder", [&] { SampleMetricsSL(in); });
  auto send = [&](int s) {
    parser::Events one(parser::kEventsCapacity);
    {
      parser::Parser p(one);
      for (const auto& l : event(s)) p.Line(l);
    }
    one.Close();
    while (auto e = one.Receive()) ASSERT_TRUE(events.Send(*e));
  };
  send(1);
  send(1);  // the first has been handled: the feeder's minute started before the step
  clock.SetWall(sec(at(0) - 86400));
  clock.Advance(61s);
  for (int s : {2, 3, 4}) send(s);
  events.Close();
  t.Join();
  std::vector<int64_t> seconds;
  while (auto s = metrics.TryReceive()) seconds.push_back(s->Timestamp.Seconds());
  // Ticks for 2, 3, 4 and the last one (5); the family is dropped right after
  // the first or the second event following the step, so one of the ticks for
  // 2 and 3 finds nothing to write.
  EXPECT_EQ(seconds.size(), 3u) << ::testing::PrintToString(seconds);
}

// A digest uploader that only answers: the queue is never ticked here.
struct NoUpload : queries::ApiClient {
  api_client::Reply BulkCreate(const std::vector<api_client::Query>&) override { return {}; }
};

// With query-log set, the sample selection behind the feeder writes one
// record per newly queued digest to the process-wide query log.
TEST(Feeder, SampleSelectionWritesTheQueryLog) {
  testlib::TempDir dir("rr-qlog");
  const std::string path = dir.Path("qlog.csv");
  ASSERT_TRUE(dbagent::OpenSharedQueryLog(path));
  parser::Events events(parser::kEventsCapacity);
  {
    parser::Parser p(events);
    for (int s : {0, 1}) {
      for (const auto& l : statement(s, "SELECT 42 FROM shop_orders")) p.Line(l);
    }
  }
  events.Close();
  core::FakeClock clock;
  checkin::Table table(clock);
  queries::DigestQueue::Params dp;
  dp.api = std::make_shared<NoUpload>();
  dp.ticks = core::Chan<core::WallTime>(1);
  dp.checkins = &table;
  FeederInputs in;
  in.events = events;
  in.metrics = core::Chan<core::telemetry::Sample>(1000);
  in.checkins = &table;
  in.digests = queries::DigestQueue::New(std::move(dp));
  SampleMetricsSL(in);
  ASSERT_TRUE(dbagent::OpenSharedQueryLog(""));
  const std::string all = testlib::ReadFile(path);
  // The second execution's digest is already known: one record.
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 1) << all;
  EXPECT_NE(all.find(",SELECT 42 FROM shop_orders\n"), std::string::npos) << all;
}

// The feeder's subscription only names its check-in; a log that never ends
// must still let the ticker finish when shut-down stops it, and the feeder
// goes on until its lines end.
TEST(Feeder, StoppedTickerFinishesWhileTheLogGoesOn) {
  core::Chan<core::WallTime> source(0);
  auto ticker = core::polytick::NewManual(source);
  // The real clock: the check-in's watchdog task may still be letting go of
  // its timer when the test ends, and a test's clock would be gone by then.
  checkin::Table table;
  parser::Lines lines(parser::kLinesCapacity);
  FeederInputs in;
  in.metrics = core::Chan<core::telemetry::Sample>(1000);
  in.checkins = &table;
  in.stats_body = [](core::Chan<EventPtr> q) {
    while (q.Receive()) {
    }
  };
  core::Chan<bool> done(0);
  StartMonitoringSlowLog(lines, in, ticker, nullptr, done);
  ASSERT_TRUE(ticker.IsSubscribed(kCheckinName));
  ticker.Stop();
  ASSERT_TRUE(ticker.FinishCh().WaitFor(30s)) << "the feeder held the stopped ticker";
  EXPECT_FALSE(done.Closed());
  for (const auto& l : statement(0)) ASSERT_TRUE(lines.Send(l));
  lines.Close();
  EXPECT_FALSE(done.Receive().has_value());
  EXPECT_EQ(table.Status(kCheckinName), "ExitedOK");
}

}  // namespace
}  // namespace agents::ri_rizar_oreruru::slowlog
