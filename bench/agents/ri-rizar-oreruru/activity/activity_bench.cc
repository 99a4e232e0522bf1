// activity_bench.cc: one activity cycle over 1,000 recorded process-list
// rows (a busy server's mix of running, idle, idle-in-transaction and
// lock-waiting backends), digesting included, and the sample it builds.
#include <benchmark/benchmark.h>

#include "agents/ri-rizar-oreruru/activity/activity.h"
#include "core/format.h"

namespace {

using namespace std::chrono_literals;
namespace act = agents::ri_rizar_oreruru::activity;

// All ages in the rows are counted back from this fixed moment, so each run sees the same data.
const core::WallTime kTick = core::WallTime(1'700'000'000s);

std::vector<act::RowValues> recordedRows(int n) {
  std::vector<act::RowValues> rows;
  // "active" stands twice on purpose of the index i % 4: of 1,000 rows 500 are active, 250 idle
  // and 250 idle in transaction.
  const char* states[] = {"active", "idle", "idle in transaction", "active"};
  for (int i = 0; i < n; ++i) {
    act::RowValues r;
    r.now = {sql::Time::FromSys(kTick), true};
    r.state = {states[i % 4], true};
    // 37 and 11 share no factor, so the text repeats only after 407 rows; the texts differ in
    // their literals alone.
    r.query = {core::Sprintf("SELECT o.id, o.total FROM orders o JOIN customers c ON c.id = o.customer_id "
                             "WHERE c.region = 'r%d' AND o.created > now() - interval '%d days' LIMIT 50",
                             i % 37, i % 11),
               true};
    // Queries are 0 to 4 seconds old, and transactions too, so no row reaches the 10 second
    // long-running threshold set below.
    r.query_start = {sql::Time::FromSys(kTick - std::chrono::seconds(i % 5)), true};
    r.state_change = {sql::Time::FromSys(kTick - std::chrono::seconds(i % 3)), true};
    r.xact_start = r.query_start;
    r.user = {core::Sprintf("app_user_%d", i % 20), true};
    r.database = {"shop", true};
    r.pid = {1000 + i, true};
    // Every tenth row waits on a lock. Multiples of ten leave 0 or 2 modulo 4, so these rows are
    // active or idle in transaction, never idle.
    r.waiting = {i % 10 == 0 ? "Lock_relation" : "Client_ClientRead", true};
    r.client_addr = {core::Sprintf("10.0.%d.%d", i / 250, i % 250), true};
    r.client_port = {40000 + i, true};
    rows.push_back(std::move(r));
  }
  return rows;
}

void BM_ActivityCycle1000Rows(benchmark::State& state) {
  auto rows = recordedRows(1000);
  // Declared before the cycle, which is given its address, so that it is destroyed after it.
  agents::ri_rizar_oreruru::clientmeta::Cache cache([] { return 20000; });
  act::Cycle cycle(act::Options{.host_id = 1,
                                .long_running_threshold = 10s,
                                .client_meta = &cache,
                                .cache_clients = true});
  cycle.SetBackendKeys(true);
  for (auto _ : state) {
    cycle.Begin();
    for (const auto& r : rows) cycle.Row(r, kTick);
    cycle.Housekeep(kTick, core::SteadyTime{});
    // A new sample for each pass, so points from earlier cycles do not pile up in it.
    auto s = core::telemetry::NewSample(1, core::ts::FromTime(kTick));
    cycle.AddHead(s);
    benchmark::DoNotOptimize(cycle.AddTail(s));
    benchmark::DoNotOptimize(cycle.TakeDigests());
    benchmark::DoNotOptimize(cycle.TakeEvents());
  }
  // Items are rows, so the reported rate is rows per second, not cycles.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(rows.size()));
}
BENCHMARK(BM_ActivityCycle1000Rows)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
