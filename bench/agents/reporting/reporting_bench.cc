// reporting_bench: the hot paths of the reporting tasks that every poller
// touches each second: a check-in write through a state (with and without a
// subscribed feature), an event offered to the queue, and the cleaning of a
// host's tags (cloud tag lists can be long).
#include <benchmark/benchmark.h>

#include "agents/checkin/checkin.h"
#include "agents/eventreporter/eventreporter.h"
#include "agents/features/features.h"
#include "agents/tags/tags.h"

namespace {

void BM_CheckinOk(benchmark::State& state) {
  agents::checkin::Table t;
  auto st = t.Start("getBgwriter");
  for (auto _ : state) st->Ok();
}
BENCHMARK(BM_CheckinOk);

void BM_CheckinOkMirrored(benchmark::State& state) {
  agents::checkin::Table t;
  agents::features::Registry reg;
  auto st = t.Start("getBgwriter");
  auto f = reg.Register("getBgwriter", "");
  f->MirrorCheckin(*st);
  for (auto _ : state) st->Ok();
}
BENCHMARK(BM_CheckinOkMirrored);

void BM_SendEventFullQueue(benchmark::State& state) {
  auto q = agents::eventreporter::NewEventsChan();
  api_client::Event e;
  e.Type = "Database Connection Error";
  while (agents::eventreporter::SendEvent(q, e)) {
  }
  for (auto _ : state) benchmark::DoNotOptimize(agents::eventreporter::SendEvent(q, e));
}
BENCHMARK(BM_SendEventFullQueue);

void BM_CleanTags(benchmark::State& state) {
  std::vector<api_client::Tag> tags;
  for (int i = 0; i < state.range(0); ++i) {
    tags.push_back({"aws:cloudformation:stack name " + std::to_string(i), "arn:aws/stack/é" + std::to_string(i)});
  }
  for (auto _ : state) benchmark::DoNotOptimize(agents::tags::CleanTags(tags));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CleanTags)->Arg(10)->Arg(50);

}  // namespace

BENCHMARK_MAIN();
