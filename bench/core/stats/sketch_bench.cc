// Insert and look-up rates of the sketches, and the quantile stream's insert
// rate, over pseudo-random keys spread like query ids.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "core/stats/sketch/lastseen32/lastseen32.h"
#include "core/stats/sketch/lastseen32p/lastseen32p.h"
#include "core/stats/sketch/set/set.h"
#include "core/stats/sketch/setbyte/setbyte.h"
#include "quantile/stream.h"

namespace sk = core::stats::sketch;

namespace {

// The fixed seed makes every call return the same sequence, so the benchmarks that use it work on
// identical keys in every run.
std::vector<uint64_t> keys(size_t n) {
  std::mt19937_64 rng(1);
  std::vector<uint64_t> v(n);
  for (auto& k : v) k = rng();
  return v;
}

void BM_SetUpdate(benchmark::State& st) {
  sk::set::Sketch s(st.range(0));
  auto ks = keys(1 << 16);
  size_t i = 0;
  // The mask wraps the index over the 65,536 keys: iteration 65,536 reads ks[0] again. It equals
  // the key count minus one, so the two must change together and the count must stay a power of
  // two. From the second lap on, updates repeat keys already inserted.
  for (auto _ : st) benchmark::DoNotOptimize(s.Update(ks[i++ & 0xFFFF]));
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_SetUpdate)->Arg(7500)->Arg(1'000'000);

void BM_SetLookup(benchmark::State& st) {
  sk::set::Sketch s(st.range(0));
  auto ks = keys(1 << 16);
  // Filled before the timed loop, so each lookup asks for a key that was passed to Update earlier.
  for (auto k : ks) s.Update(k);
  size_t i = 0;
  for (auto _ : st) benchmark::DoNotOptimize(s.Lookup(ks[i++ & 0xFFFF]));
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_SetLookup)->Arg(7500)->Arg(1'000'000);

void BM_SetByteUpdate(benchmark::State& st) {
  sk::set::Sketch s(1'000'000);
  std::vector<std::string> tags;
  // Tags are built up front to keep string formatting out of the timing; i = 2 gives
  // "15838:db:shop_2".
  for (int i = 0; i < 4096; ++i) tags.push_back(std::to_string(i * 7919) + ":db:shop_" + std::to_string(i));
  size_t i = 0;
  for (auto _ : st) benchmark::DoNotOptimize(sk::setbyte::Update(s, tags[i++ & 4095]));
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_SetByteUpdate);

void BM_LastSeen32LookupAndUpdate(benchmark::State& st) {
  auto s = sk::lastseen32::NewSketch(7500);
  auto ks = keys(1 << 16);
  size_t i = 0;
  uint32_t t = 1;
  // The time argument grows by one per call, so a key that comes round again arrives with a time
  // 65,536 later than its previous one.
  for (auto _ : st) benchmark::DoNotOptimize(s.LookupAndUpdate(ks[i++ & 0xFFFF], t++));
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_LastSeen32LookupAndUpdate);

// Uses the same keys, size and time steps as BM_LastSeen32LookupAndUpdate, so the two rates can be
// compared directly.
void BM_LastSeen32pLookupAndUpdate(benchmark::State& st) {
  auto s = sk::lastseen32p::NewSketch(7500);
  auto ks = keys(1 << 16);
  size_t i = 0;
  uint32_t t = 1;
  for (auto _ : st) benchmark::DoNotOptimize(s->LookupAndUpdate(ks[i++ & 0xFFFF], t++));
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_LastSeen32pLookupAndUpdate);

void BM_QuantileInsert(benchmark::State& st) {
  auto s = quantile::NewTargeted({0.99});
  std::mt19937_64 rng(2);
  // The parameters apply to the logarithm: the median is e^13, about 442,000, with a long upper
  // tail.
  std::lognormal_distribution<double> d(13, 2);
  std::vector<double> vs(1 << 16);
  for (auto& v : vs) v = d(rng);
  size_t i = 0;
  for (auto _ : st) {
    s.Insert(vs[i++ & 0xFFFF]);
    // A query and reset once a "second" (3,000 values), as the aggregation does.
    if ((i % 3000) == 0) {
      // i was already advanced by the insert, so this first runs after exactly 3,000 values. Its
      // cost is spread over the inserts, the only items counted.
      benchmark::DoNotOptimize(s.Query(0.99));
      s.Reset();
    }
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_QuantileInsert);

}  // namespace

BENCHMARK_MAIN();
