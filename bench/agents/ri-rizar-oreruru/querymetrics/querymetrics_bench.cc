// querymetrics_bench.cc: one derivation cycle of the Query dimension over
// 20,000 keys whose calls all changed (the worst case: every key parsed and
// named), with the holders resolved into names as the loop does, and the
// memory a tracked key keeps between cycles. The cycle must fit well within
// a one-second tick.
#include <atomic>
#include <cstdlib>
#include <new>

#include <unordered_map>

#include <benchmark/benchmark.h>

#include "agents/ri-rizar-oreruru/querymetrics/dimension.h"

namespace qm = agents::ri_rizar_oreruru::querymetrics;

// Live heap bytes, counted by this program's own operator new and delete (the
// allocator underneath may be the C library's or tcmalloc).
static std::atomic<int64_t> g_live_bytes{0};
// g++ sees free() inside operator delete and takes it for a mismatch; the
// block did come from malloc, in operator new below.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Each block carries its size in a 16-byte header (asking the allocator for
// the size would recurse into operator new inside tcmalloc).
void* operator new(size_t n) {
  auto* p = static_cast<size_t*>(malloc(n + 16));
  if (p == nullptr) throw std::bad_alloc();
  *p = n;
  g_live_bytes.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
  return reinterpret_cast<char*>(p) + 16;
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  auto* h = reinterpret_cast<size_t*>(static_cast<char*>(p) - 16);
  g_live_bytes.fetch_sub(static_cast<int64_t>(*h), std::memory_order_relaxed);
  free(h);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }

namespace {

constexpr int kKeys = 20000;

// Answers every key at once, as a warm provider does.
class WarmProvider : public qm::IdVerbProvider {
 public:
  void Close() override {}
  void StartCycle() override {}
  qm::Waiter ID(const std::string& key) override {
    return [key]() -> core::Result<std::string> { return key; };
  }
  qm::IdVerbWaiter IdAndVerb(const std::string& key) override {
    return [key]() -> core::Result<qm::IdVerb> { return qm::IdVerb{"00000000" + key, "select"}; };
  }
};

struct Rows {
  std::vector<std::string> keys;
  std::vector<std::unique_ptr<qm::StmtSummary>> rows;
};

// Rows as a scan leaves them: "cpu" keeps texts, "mem" numbers.
Rows makeRows(qm::OptimizationType opt, int cycle) {
  Rows r;
  for (int i = 0; i < kKeys; ++i) {
    char key[16];
    snprintf(key, sizeof key, "%08x", i);
    r.keys.emplace_back(key);
    double calls = 100.0 * cycle + i;
    if (opt == qm::OptimizationType::kMem) {
      auto p = std::make_unique<qm::StmtParsedSummary>();
      for (size_t f = 0; f < qm::kNumCounters; ++f) p->v[f] = calls * (f + 1);
      p->datid = "16384";
      p->userid = "10";
      r.rows.push_back(std::move(p));
    } else {
      auto s = std::make_unique<qm::StmtStringSummary>();
      s->calls = calls;
      s->datid = "16384";
      s->userid = "10";
      for (size_t f = 0; f < qm::kNumTexts; ++f) s->text[f] = std::to_string(calls * (f + 2) * 1.25);
      r.rows.push_back(std::move(s));
    }
  }
  return r;
}

void cycle(qm::Dimension& d, const Rows& rows, uint32_t now, benchmark::State* state, bool resolve) {
  d.StartAggregation(core::ts::Ts(now));
  for (size_t i = 0; i < rows.keys.size(); ++i) d.Aggregate(rows.keys[i], *rows.rows[i]);
  std::vector<qm::SpecimenHolder> list;
  d.DeriveMetrics(list);
  if (state) state->counters["holders"] = static_cast<double>(list.size());
  if (!resolve) return;
  // The loop sums equal names into the sample; its map is sized once.
  std::unordered_map<std::string, double> sums;
  sums.reserve(list.size());
  for (const auto& h : list) {
    auto s = h.Specimen();
    if (s) sums[s->Name] += s->Value;
  }
  benchmark::DoNotOptimize(sums);
}

void BM_DeriveCycle(benchmark::State& state) {
  auto opt = static_cast<qm::OptimizationType>(state.range(0));
  WarmProvider p;
  int64_t base = g_live_bytes.load();
  qm::Dimension d("Query", &p, opt, qm::QueryPrefixFuncFactory());
  d.SetTrackerLimit(kKeys);
  d.TrackSummary(qm::TotalPrefixFuncFactory());
  uint32_t now = 1000;
  int c = 1;
  {
    Rows first = makeRows(opt, c++);
    cycle(d, first, now++, nullptr, false);  // first sight: trackers made, nothing sent
  }
  for (auto _ : state) {
    state.PauseTiming();
    Rows rows = makeRows(opt, c++);  // every key's calls grew
    state.ResumeTiming();
    cycle(d, rows, now++, &state, state.range(1) != 0);
    state.PauseTiming();
    rows = Rows();
    state.ResumeTiming();
  }
  d.StartAggregation(core::ts::Ts(now));  // drops the cycle's adders
  int64_t kept = g_live_bytes.load() - base;
  state.counters["bytes_per_key"] = static_cast<double>(kept) / kKeys;
  state.SetLabel(std::string(qm::String(opt)) + (state.range(1) ? " +names summed" : " holders only"));
}

}  // namespace

BENCHMARK(BM_DeriveCycle)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond)->Iterations(20);

BENCHMARK_MAIN();
