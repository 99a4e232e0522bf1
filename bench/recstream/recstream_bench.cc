// recstream_bench.cc: how fast query samples cross the record stream: writing
// (encode and frame) and reading (frame, match fields, decode) a typical
// sniffer sample with a 200-byte text and a small plan.
#include <benchmark/benchmark.h>

#include "agents/common/ipc/records.h"
#include "recstream/reader.h"
#include "recstream/writer.h"

namespace {

api_client::QuerySample typical() {
  api_client::QuerySample s;
  s.Query = 0x1234567890abcdef;
  s.Database = "shop";
  s.User = "app";
  s.Origin = "10.1.2.3:51234";
  s.ApplicationName = "orders-service";
  s.Host = 42;
  s.Ts = 1700000000;
  s.Latency = 0.0123;
  s.Text = api_client::Bytes(std::string(200, 's'));
  s.Plan = std::string(300, 'p');
  s.ConnectionId = "c-17";
  return s;
}

void BM_WriteSample(benchmark::State& state) {
  auto s = typical();
  size_t bytes = 0;
  recstream::TypeNumbers numbers;
  recstream::Writer w(
      [&](const char*, size_t n) {
        bytes += n;
        return core::Ok();
      },
      numbers);
  for (auto _ : state) {
    auto st = w.Write(s);
    benchmark::DoNotOptimize(st);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteSample);

void BM_ReadSample(benchmark::State& state) {
  // One stream of many samples, read in 64 KiB pieces as a socket would give.
  std::string stream;
  recstream::TypeNumbers numbers;
  recstream::Writer w(
      [&](const char* p, size_t n) {
        stream.append(p, n);
        return core::Ok();
      },
      numbers);
  auto s = typical();
  constexpr int kSamples = 10000;
  for (int i = 0; i < kSamples; ++i) (void)w.Write(s);
  int64_t read = 0;
  for (auto _ : state) {
    size_t pos = 0;
    recstream::Reader r([&](char* p, size_t n) -> core::Result<size_t> {
      if (pos == stream.size()) return core::ErrEOF();
      size_t k = std::min({n, size_t{64} << 10, stream.size() - pos});
      std::copy_n(stream.data() + pos, k, p);
      pos += k;
      return k;
    });
    for (int i = 0; i < kSamples; ++i) {
      api_client::QuerySample got;
      if (!r.Read(got).ok()) state.SkipWithError("read failed");
      benchmark::DoNotOptimize(got);
    }
    read += kSamples;
  }
  state.SetItemsProcessed(read);
  state.SetBytesProcessed(static_cast<int64_t>(stream.size()) * state.iterations());
}
BENCHMARK(BM_ReadSample);

}  // namespace

BENCHMARK_MAIN();
