// slowlog_ingest_bench.cc: a generated 100 MB server log (statement and
// duration pairs, in the temporary folder, unlinked once made) read by the local reader, parsed, and fed to
// the per-second query metrics and to sample selection, the way local
// slow-log mode runs. Bytes per second of log; pin it to one core to compare
// with the agent (`taskset -c 0 slowlog_ingest_bench`), since the reader,
// parser, feeder and sampler are four tasks.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "agents/ri-rizar-oreruru/slowlog/slowlog.h"
#include "core/task.h"
#include "slowlog/gen.h"

namespace sl = agents::ri_rizar_oreruru::slowlog;

namespace {

constexpr size_t kLogBytes = 100u << 20;

// The log, generated once into the temporary folder and unlinked at once:
// only this descriptor keeps it, so no run (an interrupted one neither)
// leaves 100 MB behind.
int logFile() {
  static const int fd = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string p = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/rr-slowlog-ingest-bench-XXXXXX";
    int f = mkstemp(p.data());
    if (f < 0) {
      std::perror("slowlog_ingest_bench: log file");
      std::exit(1);
    }
    unlink(p.c_str());
    slowloggen::Writer w(slowloggen::LoadStatements(std::string(RR_SOURCE_DIR) + "/bench/data/digest_corpus.sql"),
                         20261214);
    std::string buf;
    size_t written = 0;
    while (written < kLogBytes) {
      buf.clear();
      for (int i = 0; i < 1000; ++i) w.Pair(buf);
      for (size_t off = 0; off < buf.size();) {
        ssize_t n = write(f, buf.data() + off, buf.size() - off);
        if (n <= 0) {
          std::perror("slowlog_ingest_bench: writing the log");
          std::exit(1);
        }
        off += static_cast<size_t>(n);
      }
      written += buf.size();
    }
    return f;
  }();
  return fd;
}

void BM_LocalReaderParserFeeder(benchmark::State& state) {
  const int log = logFile();
  size_t bytes = 0;
  size_t samples = 0;
  for (auto _ : state) {
    int fd = dup(log);  // shares the offset, set back to the start below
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
