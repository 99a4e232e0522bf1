// polytick_bench.cc: the cost of delivering one tick to N subscribers, all
// keeping up (the common case) and all behind (every delivery drops a tick).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/polytick/polytick.h"

namespace {

using core::polytick::Subscriber;
using core::polytick::Ticker;

Ticker makeTicker(int n, std::vector<Subscriber>* subs) {
  Ticker t = core::polytick::NewManual(core::Chan<core::WallTime>(1));
  for (int i = 0; i < n; ++i) {
    subs->push_back(t.Subscribe("poller" + std::to_string(i)));
    subs->back().C();
  }
  return t;
}

// Each subscriber takes its tick before the next one: no drops.
void BM_DeliverKeepingUp(benchmark::State& state) {
  std::vector<Subscriber> subs;
  Ticker t = makeTicker(static_cast<int>(state.range(0)), &subs);
  std::vector<core::Chan<core::WallTime>> queues;
  for (auto& s : subs) queues.push_back(s.C());
  core::WallTime now = std::chrono::system_clock::now();
  for (auto _ : state) {
    t.Deliver(now);
    state.PauseTiming();
    for (auto& q : queues) q.TryReceive();
    state.ResumeTiming();
  }
  state.counters["subscribers"] = static_cast<double>(state.range(0));
  t.Stop();
}
BENCHMARK(BM_DeliverKeepingUp)->Arg(10)->Arg(100)->Arg(1000);

// No subscriber reads: every delivery takes out the old tick and counts it.
void BM_DeliverAllBehind(benchmark::State& state) {
  std::vector<Subscriber> subs;
  Ticker t = makeTicker(static_cast<int>(state.range(0)), &subs);
  for (auto& s : subs) s.NukeOnDroppedRate(99);  // history kept, never closed
  core::WallTime now = std::chrono::system_clock::now();
  for (auto _ : state) t.Deliver(now);
  state.counters["subscribers"] = static_cast<double>(state.range(0));
  t.Stop();
}
BENCHMARK(BM_DeliverAllBehind)->Arg(10)->Arg(100)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
