// Self-telemetry: API traffic points and dropped-tick points, with the
// dropped total sent as its growth per second.
#include "agents/sys/sys.h"

#include <gtest/gtest.h>

#include "core/task.h"
#include <thread>

namespace agents::sys {
namespace {

using core::telemetry::Sample;
using core::ts::Ts;

// Flattens a sample into name -> (value, type letter), so that a whole sample can be compared at
// once and an unexpected extra point fails the test too. Points is dereferenced unchecked, so the
// sample must have it set. If a name came twice, the later point would win.
std::map<std::string, std::pair<double, char>> points(const Sample& s) {
  std::map<std::string, std::pair<double, char>> out;
  for (auto& [name, sp] : *s.Points) out[name] = {sp.Value, static_cast<char>(sp.Type)};
  return out;
}

TEST(ApiTraffic, TotalsEveryTickAllAgentsOnlyWhenGrown) {
  ApiTraffic traffic(3, "qv_pgsql_metrics");
  // st holds running totals and is raised in place between calls; traffic remembers the totals it
  // saw last, so the order of the Next calls matters.
  api_client::Stats st;
  st.requests = 4;
  st.bytes = 1000;
  st.bytes_by_key = {{"hosts", 600}, {"events", 400}};
  // Nothing came before this call, so the growth sent under "agents.all" equals the totals, 4 and
  // 1000. Each entry of bytes_by_key adds one point under the agent's own name.
  auto first = points(traffic.Next(Ts(100), st));
  using P = std::pair<double, char>;
  EXPECT_EQ(first, (std::map<std::string, P>{
                       {"agents.qv_pgsql_metrics.api.total.req_count", {4, 'd'}},
                       {"agents.qv_pgsql_metrics.api.total.bytes_sent", {1000, 'd'}},
                       {"agents.all.api.total.req_count", {4, 'c'}},
                       {"agents.all.api.total.bytes_sent", {1000, 'c'}},
                       {"agents.qv_pgsql_metrics.api.hosts.bytes_sent", {600, 'd'}},
                       {"agents.qv_pgsql_metrics.api.events.bytes_sent", {400, 'd'}},
                   }));
  // Unchanged totals mean a growth of 0: the "agents.all" points are left out, while the agent's
  // own total is sent again as 4.
  auto same = points(traffic.Next(Ts(101), st));
  EXPECT_EQ(same.count("agents.all.api.total.req_count"), 0u) << "traffic unchanged";
  EXPECT_EQ(same.count("agents.all.api.total.bytes_sent"), 0u);
  EXPECT_EQ(same["agents.qv_pgsql_metrics.api.total.req_count"], P(4, 'd'));
  st.requests = 5;
  st.bytes = 1200;
  auto grown = points(traffic.Next(Ts(102), st));
  // Growth since the previous call: 5 - 4 = 1 request and 1200 - 1000 = 200 bytes. Indexing a
  // missing name would insert a zero point, so an absent point fails the comparison.
  EXPECT_EQ(grown["agents.all.api.total.req_count"], P(1, 'c'));
  EXPECT_EQ(grown["agents.all.api.total.bytes_sent"], P(200, 'c'));
}

TEST(GetApiTraffic, OneSamplePerTickThenOk) {
  MetricsChan metrics(4);
  core::Chan<core::WallTime> ticks(4);
  checkin::Table t;
  auto st = t.Start("GetApiTraffic");
  // Both ticks are queued and the channel closed before the call, because GetApiTraffic runs on
  // this thread and returns only once the ticks have ended. The metrics channel has room for 4, so
  // sending the two samples does not block.
  ASSERT_TRUE(ticks.TrySend(Ts(50).Time()));
  ASSERT_TRUE(ticks.TrySend(Ts(51).Time()));
  ticks.Close();
  GetApiTraffic(metrics, 3, "qv_pgsql_metrics", ticks, st, [] { return api_client::Stats{}; });
  EXPECT_EQ(metrics.Len(), 2u);
  EXPECT_EQ(metrics.TryReceive()->Timestamp, Ts(50));
  // The status is read after the return: running out of ticks counts as a normal end.
  EXPECT_EQ(t.Status("GetApiTraffic"), "OK");
}

// A ticker whose dropped total stays at 5 gives its per-subscription points
// only in the second the total changed, and "dropped_ticks" carries the
// growth: 5 in that second, 0 afterwards (not 5 again every second).
TEST(MissedTicks, DroppedTicksIsTheGrowthPerSecond) {
  auto ticker = core::polytick::NewManual(core::Chan<core::WallTime>(1));
  auto slow = ticker.Subscribe("getBgwriter");
  slow.C();  // started but never reads: every tick after the first is dropped
  MissedTicks missed(3, "qv_pgsql_metrics", {ticker});
  using P = std::pair<double, char>;
  // The total is sent even when it is 0; the point of a single subscription is absent until it has
  // dropped something.
  auto quiet = points(*missed.Next(Ts(10)));
  EXPECT_EQ(quiet, (std::map<std::string, P>{{"agents.qv_pgsql_metrics.dropped_ticks", {0, 'c'}}}));
  // Six ticks against a reader that takes none: one is held and 6 - 1 = 5 are dropped. Nothing was
  // dropped before, so the growth is 5 as well. The subscription "getBgwriter" appears in lower
  // case in its point's name.
  for (int i = 0; i < 6; ++i) ticker.Deliver(Ts(10 + i).Time());
  ASSERT_EQ(ticker.Dropped(), 5);
  auto changed = points(*missed.Next(Ts(11)));
  EXPECT_EQ(changed, (std::map<std::string, P>{
                         {"agents.qv_pgsql_metrics.dropped_ticks", {5, 'c'}},
                         {"agents.qv_pgsql_metrics.getbgwriter.dropped_ticks", {5, 'g'}},
                     }));
  auto steady = points(*missed.Next(Ts(12)));
  EXPECT_EQ(steady, (std::map<std::string, P>{{"agents.qv_pgsql_metrics.dropped_ticks", {0, 'c'}}}));
  // The subscriber still holds its first tick, so this one is dropped too: the total goes from 5
  // to 6 and the point must say 1, not 6.
  ticker.Deliver(Ts(16).Time());
  EXPECT_EQ(points(*missed.Next(Ts(13)))["agents.qv_pgsql_metrics.dropped_ticks"], P(1, 'c'));
}

TEST(MissedTicks, EndsWhenEveryTickerStopped) {
  // With a period of an hour no tick comes during the test, so only the stops can change what Next
  // returns.
  auto a = core::polytick::New(std::chrono::hours(1), std::chrono::nanoseconds(-1));
  auto b = core::polytick::New(std::chrono::hours(1), std::chrono::nanoseconds(-1));
  MissedTicks missed(3, "x", {a, b});
  EXPECT_TRUE(missed.Next(Ts(1)));
  a.Stop();
  EXPECT_TRUE(missed.Next(Ts(2))) << "one ticker still runs";
  b.Stop();
  // An empty result is the end signal, given once no ticker is left running.
  EXPECT_FALSE(missed.Next(Ts(3)));
}

TEST(GetMissedMultiticks, SamplesEverySecondOnItsOwnTimer) {
  core::FakeClock clock;
  auto ticker = core::polytick::New(std::chrono::hours(1), std::chrono::nanoseconds(-1));
  MetricsChan metrics(8);
  // The lambda holds this test's locals by reference, so the task has to be joined before they go
  // out of scope.
  auto task = core::StartTask("missed", [&] { GetMissedMultiticks(metrics, 3, "x", {ticker}, clock); });
  // Each round first waits until the task has armed its timer: advancing the clock earlier would
  // fire nothing, and the wait for the sample would spin for good. Waiting for the sample then
  // keeps the rounds in step.
  for (int i = 0; i < 3; ++i) {
    while (clock.PendingTimers() == 0) std::this_thread::yield();
    clock.Advance(std::chrono::seconds(1));
    int64_t want = i + 1;
    while (static_cast<int64_t>(metrics.Len()) < want) std::this_thread::yield();
  }
  // The clock is not advanced after this, so the join returns only if the stop itself wakes the
  // task from its timer.
  ticker.Stop();
  task.Join();  // at the stop, not at the next second
  EXPECT_EQ(metrics.Len(), 3u);
}

// Shut-down waits for the task: it ends when the last of its tickers stops,
// with no sample for that second, and goes on while one still runs.
TEST(GetMissedMultiticks, EndsAtTheLastTickersStop) {
  core::FakeClock clock;
  auto a = core::polytick::New(std::chrono::hours(1), std::chrono::nanoseconds(-1));
  auto b = core::polytick::New(std::chrono::hours(1), std::chrono::nanoseconds(-1));
  MetricsChan metrics(8);
  // Room for one value lets the task finish its Send although nobody receives; a value in here
  // means GetMissedMultiticks has returned.
  core::Chan<bool> ended(1);
  auto task = core::StartTask("missed", [&] {
    GetMissedMultiticks(metrics, 3, "x", {a, b}, clock);
    ended.Send(true);
  });
  while (clock.PendingTimers() == 0) std::this_thread::yield();
  // The task is already waiting on its timer here, so it has to notice at the next second that b
  // still runs and send a sample.
  a.Stop();
  clock.Advance(std::chrono::seconds(1));
  while (metrics.Len() < 1) std::this_thread::yield();
  EXPECT_FALSE(ended.Closed() || ended.Len() > 0) << "b still runs";
  b.Stop();
  task.Join();  // no clock advance needed
  // Still the one sample from before: the second cut short by b's stop adds none.
  EXPECT_EQ(metrics.Len(), 1u);
}

}  // namespace
}  // namespace agents::sys
