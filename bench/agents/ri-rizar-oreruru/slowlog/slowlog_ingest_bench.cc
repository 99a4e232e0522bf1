// slowlog_ingest_bench.cc: a generated 100 MB server log (statement and
// duration pairs, under /tmp) read by the local reader, parsed, and fed to
// the per-second query metrics and to sample selection, the way local
// slow-log mode runs. Bytes per second of log; pin it to one core to compare
// with the agent (`taskset -c 0 slowlog_ingest_bench`), since the reader,
// parser, feeder and sampler are four tasks.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>

#include "agents/ri-rizar-oreruru/slowlog/slowlog.h"
#include "core/task.h"
#include "slowlog/gen.h"

namespace sl = agents::ri_rizar_oreruru::slowlog;

namespace {

constexpr size_t kLogBytes = 100u << 20;

const std::string& logFile() {
  static const std::string path = [] {
    std::string p = "/tmp/rr-slowlog-ingest-bench.log";
    slowloggen::Writer w(slowloggen::LoadStatements(std::string(RR_SOURCE_DIR) + "/bench/data/digest_corpus.sql"),
                         20261214);
    std::FILE* f = std::fopen(p.c_str(), "wb");
    std::string buf;
    size_t written = 0;
    while (written < kLogBytes) {
      buf.clear();
      for (int i = 0; i < 1000; ++i) w.Pair(buf);
      std::fwrite(buf.data(), 1, buf.size(), f);
      written += buf.size();
    }
    std::fclose(f);
    return p;
  }();
  return path;
}

void BM_LocalReaderParserFeeder(benchmark::State& state) {
  const std::string& path = logFile();
  size_t bytes = 0;
  size_t samples = 0;
  for (auto _ : state) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    bytes += static_cast<size_t>(lseek(fd, 0, SEEK_END));
    lseek(fd, 0, SEEK_SET);
    sl::Lines lines(agents::ri_rizar_oreruru::slowlog::parser::kLinesCapacity);
    auto reader = core::StartTask("bench.reader", [&] {
      (void)sl::ReadLocalLog(fd, lines);
      lines.Close();
    });
    core::Chan<core::telemetry::Sample> metrics(1 << 16);
    auto drain = core::StartTask("bench.metrics", [&] {
      while (auto s = metrics.Receive()) benchmark::DoNotOptimize(*s);
    });
    sl::SamplesChan out(256);
    auto drain_samples = core::StartTask("bench.samples", [&] {
      while (auto s = out.Receive()) ++samples;
    });
    sl::FeederInputs in;
    in.events = agents::ri_rizar_oreruru::slowlog::parser::Parse(lines);
    in.metrics = metrics;
    in.samples = out;
    sl::SampleMetricsSL(in);
    reader.Join();
    close(fd);
    metrics.Close();
    drain.Join();
    out.Close();
    drain_samples.Join();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["samples"] = static_cast<double>(samples);
}
BENCHMARK(BM_LocalReaderParserFeeder)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
