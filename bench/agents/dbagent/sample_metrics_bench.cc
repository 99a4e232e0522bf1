// sample_metrics_bench.cc: events per second through the per-second query
// metric aggregation on one core, over 10,000 distinct query ids, with a
// second tick (write and reset of every family) after each 500,000 events.
// Goal: at least 500,000 events a second.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "agents/dbagent/sample_metrics.h"

namespace {

using agents::proto::query::Tag;
using agents::proto::query::TimePoint;

// An event as a slow-log source would hold it: fields filled once.
struct Event final : agents::proto::query::QueryEvent {
  uint64_t id = 0;
  int64_t duration = 0;
  std::string db, user, origin;
  std::vector<Tag> tags;
  std::string Action() const override { return "query"; }
  uint64_t AffectedRows() const override { return 0; }
  std::string ApplicationName() const override { return {}; }
  bool BadIndexFlag() const override { return false; }
  std::string ConnectionId() const override { return {}; }
  std::string Database() const override { return db; }
  std::string Digest() const override { return {}; }
  bool DigestIsTruncated() const override { return false; }
  int64_t Duration() const override { return duration; }
  std::string Error() const override { return {}; }
  uint64_t ExaminedRows() const override { return 10; }
  bool IsBlacklisted() const override { return false; }
  bool IsCursorOp() const override { return false; }
  int64_t LockTime() const override { return 0; }
  bool NoIndexFlag() const override { return false; }
  std::string Origin() const override { return origin; }
  uint64_t QueryID() const override { return id; }
  uint64_t SentRows() const override { return 3; }
  bool SlowQueryFlag() const override { return false; }
  std::vector<Tag> Tags() const override { return tags; }
  std::string Text() const override { return {}; }
  std::string TextEmptyReason() const override { return {}; }
  bool TextIsEmpty() const override { return true; }
  TimePoint Timestamp() const override { return {}; }
  std::string User() const override { return user; }
  std::string Verb() const override { return "select"; }
  uint32_t Warnings() const override { return 0; }
};

// Feeds a fixed pool of events to one QueryMetrics in a circle. The pool is built before the timed
// loop, so only OnEvent, the periodic OnSecond and the draining of the tags are measured.
void run(benchmark::State& state, bool per_name_metrics, bool comment_tags) {
  agents::dbagent::QaOptions o;
  o.host_id = 1;
  // The start-up default: per-database, -user and -caller metrics are opt-in.
  o.disable_db_metrics = o.disable_user_metrics = o.disable_caller_metrics = !per_name_metrics;
  agents::dbagent::SampleMetricsInputs in;
  in.options = &o;
  in.agent_name = "qv_pgsql_metrics";
  in.db_kind = "pgsql";
  in.tags = agents::dbagent::NewQueryTagsChan();
  // Taken before in is moved from on the next line; the loop below needs this handle to drain the
  // channel.
  auto tags = *in.tags;
  agents::dbagent::QueryMetrics m(std::move(in));
  std::vector<Event> events(10'000);
  for (size_t i = 0; i < events.size(); ++i) {
    // Multiplying by an odd constant modulo 2^64 maps different inputs to different results, so
    // the 10,000 ids are distinct; i + 1 keeps the first one from being zero.
    events[i].id = 0x9e3779b97f4a7c15ull * (i + 1);
    // Runs from 100,000 to 1,096,000 in steps of 1,000, then starts over at i = 997.
    events[i].duration = 100'000 + static_cast<int64_t>(i % 997) * 1'000;
    events[i].db = "shop_" + std::to_string(i % 8);
    events[i].user = "app";
    // With 8 databases and 50 origins the pairs repeat every 200 events, the least common
    // multiple. The 20 route values below repeat within the same 200, so they add no further
    // combinations.
    events[i].origin = "10.0.0." + std::to_string(i % 50) + ":5432";
    if (comment_tags) events[i].tags = {{"route", "r" + std::to_string(i % 20)}};
  }
  size_t i = 0;
  int64_t n = 0;
  for (auto _ : state) {
    m.OnEvent(events[i]);
    if (++i == events.size()) i = 0;
    // Counting before the test puts the first tick after event 500,000, not at the start. That is
    // 50 whole passes over the pool, so every id has had exactly 50 events by each tick. A run
    // with fewer iterations never ticks.
    if (++n % 500'000 == 0) {
      // Adding n keeps the tick times rising: 1,700,500,000 first, then 1,701,000,000.
      benchmark::DoNotOptimize(m.OnSecond(core::WallTime(std::chrono::seconds(1'700'000'000 + n))));
      // Nothing else here receives from this channel, so it is emptied at each tick without
      // blocking.
      while (tags.TryReceive()) {
      }
    }
  }
  state.SetItemsProcessed(n);
}

// Each of the three variants turns on one more flag than the one before, so the difference between
// neighbours is the cost of that flag.
void BM_SampleMetricsDefaults(benchmark::State& s) { run(s, false, false); }
void BM_SampleMetricsAllNames(benchmark::State& s) { run(s, true, false); }
void BM_SampleMetricsAllNamesAndTags(benchmark::State& s) { run(s, true, true); }
BENCHMARK(BM_SampleMetricsDefaults);
BENCHMARK(BM_SampleMetricsAllNames);
BENCHMARK(BM_SampleMetricsAllNamesAndTags);

}  // namespace

BENCHMARK_MAIN();
