// aggregator_bench.cc: how many metrics a second one core encodes into
// aggregator frames (binary) and lines (text), and the whole per-sample step
// of the packet sender with a client that discards the datagrams.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/aggregator/binary.h"
#include "core/aggregator/sender.h"
#include "core/aggregator/text.h"

namespace {

using core::telemetry::Observation;

// Names shaped like the agent's: 20 to 60 bytes.
std::vector<Observation> observations(size_t n) {
  std::vector<Observation> v;
  for (size_t i = 0; i < n; ++i) {
    Observation o;
    o.Host = 1234567;
    o.Timestamp = core::ts::Ts(1'700'000'000);
    o.Name = "pgsql.query." + std::to_string(1000000 + i * 7919) + ".latency_us" +
             std::string(i % 40, 'x');
    o.Value = static_cast<double>(i) * 1.25;
    o.Type = "cdgt"[i % 4];
    v.push_back(o);
  }
  return v;
}

void BM_BinaryFrames(benchmark::State& state) {
  auto obs = observations(1000);
  std::string buf;
  buf.reserve(core::aggregator::kPacketFrameCapacity);
  for (auto _ : state) {
    std::span<const Observation> rest(obs);
    while (!rest.empty()) {
      size_t n = core::aggregator::EncodeObservationsBinbuf(rest, buf,
                                                            core::aggregator::kPacketFrameCapacity);
      benchmark::DoNotOptimize(buf.data());
      rest = rest.subspan(n);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * obs.size()));
}
BENCHMARK(BM_BinaryFrames);

void BM_TextLines(benchmark::State& state) {
  auto obs = observations(1000);
  std::string buf;
  for (auto _ : state) {
    for (const auto& o : obs) {
      buf.clear();
      core::aggregator::EncodeObservation(o.Host, o.Name, o.Value, o.Type, buf);
      benchmark::DoNotOptimize(buf.data());
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * obs.size()));
}
BENCHMARK(BM_TextLines);

class NullClient final : public core::aggregator::Client {
 public:
  std::string Addr() const override { return "null"; }
  core::Status Close() override { return core::Ok(); }
  bool IsPacketOriented() const override { return true; }
  void Reset() override {}
  core::Result<size_t> Write(std::string_view data) override { return data.size(); }
};

// One sample of 200 points through the packet sender's per-sample step:
// flattening, the counter point and the frames.
void BM_PacketSenderSample(benchmark::State& state) {
  auto obs = observations(200);
  NullClient client;
  core::aggregator::PacketSender sender(client, core::aggregator::CounterName("ri-rizar-oreruru"));
  auto old = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  for (auto _ : state) {
    state.PauseTiming();
    auto s = core::telemetry::NewSample(1, core::ts::Ts(1'700'000'000));
    for (const auto& o : obs) s.Add(o.Name, o.Value, o.Type);
    state.ResumeTiming();
    sender.OnSample(std::move(s), old);  // an older second: sent at once
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * (obs.size() + 1)));
}
BENCHMARK(BM_PacketSenderSample);

}  // namespace

BENCHMARK_MAIN();
