// The counters pollers' CPU per tick, server round trip excluded: the agent
// runs these every second for the life of the process.
#include <benchmark/benchmark.h>

#include <vector>

#include "agents/ri-rizar-oreruru/counters/counters.h"

namespace counters = agents::ri_rizar_oreruru::counters;

namespace {

const std::vector<std::string> kPg15Database = {
    "datid",       "datname",     "numbackends",   "xact_commit",       "xact_rollback",
    "blks_read",   "blks_hit",    "tup_returned",  "tup_fetched",       "tup_inserted",
    "tup_updated", "tup_deleted", "conflicts",     "temp_files",        "temp_bytes",
    "deadlocks",   "checksum_failures", "checksum_last_failure", "blk_read_time", "blk_write_time",
    "session_time", "stats_reset"};

void BM_DatabaseCycle(benchmark::State& state) {
  // Prepared once, outside the timed loop: the benchmark measures Run alone.
  auto cycle = counters::CounterCycle::Prepare(counters::CounterCycle::View::kDatabase, kPg15Database, 1);
  // Sized by Width() and not by the name list. The values stay the same from pass to pass; only
  // the timestamp moves on, by one each time.
  std::vector<double> row(cycle->Width(), 12345.0);
  uint32_t t = 1700000000;
  for (auto _ : state) {
    auto out = cycle->Run(row, core::ts::Ts(t++));
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_DatabaseCycle);

void BM_UptimeReading(benchmark::State& state) {
  counters::UptimeTracker tr;
  uint32_t t = 1700000000, up = 100;
  // Time and uptime rise together, so their difference stays at 1,699,999,900, as for a server
  // that never restarts.
  for (auto _ : state) benchmark::DoNotOptimize(tr.Reading(t++, up++, nullptr));
}
BENCHMARK(BM_UptimeReading);

}  // namespace

BENCHMARK_MAIN();
