// chan_bench.cc: what the wait sampling of the block and mutex profiles costs
// a channel: buffered send/receive on one task (never blocks) and a
// ping-pong between two tasks (blocks on every step), with sampling off and on.
#include <benchmark/benchmark.h>

#include "core/chan.h"
#include "core/stackprof.h"
#include "core/task.h"

namespace {

void setSampling(bool on) {
  core::stackprof::SetBlockRate(on ? 10 : 0);
  core::stackprof::SetMutexFraction(on ? 10 : 0);
}

void BM_ChanBuffered(benchmark::State& state) {
  setSampling(state.range(0) != 0);
  core::Chan<int> ch(64);
  for (auto _ : state) {
    ch.Send(1);
    benchmark::DoNotOptimize(ch.Receive());
  }
  setSampling(false);
}
BENCHMARK(BM_ChanBuffered)->Arg(0)->Arg(1)->ArgName("sampling");

void BM_ChanPingPong(benchmark::State& state) {
  setSampling(state.range(0) != 0);
  core::Chan<int> ping(0), pong(0);
  core::Task echo = core::StartTask("echo", [&] {
    while (auto v = ping.Receive()) pong.Send(*v);
  });
  for (auto _ : state) {
    ping.Send(1);
    benchmark::DoNotOptimize(pong.Receive());
  }
  ping.Close();
  echo.Join();
  setSampling(false);
}
BENCHMARK(BM_ChanPingPong)->Arg(0)->Arg(1)->ArgName("sampling")->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
