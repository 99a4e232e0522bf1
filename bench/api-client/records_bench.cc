// records_bench.cc: writing and reading a batch of query samples, and its
// compression: the work of one sample upload per second.
#include <benchmark/benchmark.h>

#include "api-client/body.h"
#include "api-client/event_records.h"

namespace {

// Builds n samples that depend only on their index, so every run works on the same data. Id,
// timestamp and text differ from sample to sample, while the names, host and plan repeat.
std::vector<api_client::QuerySample> batch(size_t n) {
  std::vector<api_client::QuerySample> out(n);
  for (size_t i = 0; i < n; ++i) {
    auto& s = out[i];
    s.Query = 0x9e3779b97f4a7c15ull * (i + 1);
    s.Database = "app";
    s.User = "app_user";
    s.Origin = "10.0.0.1:54321";
    s.ApplicationName = "web";
    s.Host = 42;
    s.Ts = 1700000000 + static_cast<uint32_t>(i);
    // Cycles from 0 to 0.099 every 100 samples.
    s.Latency = 0.001 * static_cast<double>(i % 100);
    s.Text = "SELECT id, name, created_at FROM accounts WHERE id = $1 AND state <> 'closed' -- " +
             std::to_string(i);
    s.Plan = R"({"Plan":{"Node Type":"Index Scan","Relation Name":"accounts"}})";
  }
  return out;
}

void BM_EncodeSamples(benchmark::State& state) {
  auto samples = batch(static_cast<size_t>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    auto text = core::record::Encode(samples);
    // Summed from the encoded output, so the rate is bytes of text produced, not the size of the
    // structs.
    bytes += text->size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_EncodeSamples)->Arg(1)->Arg(256);

void BM_DecodeSamples(benchmark::State& state) {
  // Encoded once before timing starts; every pass then decodes this same text.
  auto text = *core::record::Encode(batch(static_cast<size_t>(state.range(0))));
  for (auto _ : state) {
    // Starts empty on each pass, so the time includes growing the vector and filling its strings.
    std::vector<api_client::QuerySample> out;
    benchmark::DoNotOptimize(core::record::Decode(text, out));
  }
  state.SetBytesProcessed(static_cast<int64_t>(text.size() * state.iterations()));
}
BENCHMARK(BM_DecodeSamples)->Arg(256);

void BM_GzipSamples(benchmark::State& state) {
  auto text = *core::record::Encode(batch(256));
  for (auto _ : state) {
    auto s = api_client::StreamJsonText(text);
    benchmark::DoNotOptimize(api_client::GzipStream(s, -1));
  }
  // Counts the text before compression, so the rate is input consumed, whatever the compressed
  // size.
  state.SetBytesProcessed(static_cast<int64_t>(text.size() * state.iterations()));
}
BENCHMARK(BM_GzipSamples);

}  // namespace

BENCHMARK_MAIN();
