// format_bench.cc: formatter throughput on typical log arguments, and the
// cost of one log line written to a file.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/format.h"
#include "log/log.h"

namespace {

// The id 0x1234abcd has eight hex digits, so %016x has to pad it to 000000001234abcd. The action
// string is built before the loop and its construction is not timed.
void BM_SprintfTypical(benchmark::State& state) {
  const std::string action = "SELECT";
  uint64_t id = 0x1234abcdULL;
  for (auto _ : state) {
    std::string s = core::Sprintf("capturing sample for %016x/%s db=%q len=%d warn=%t", id,
                                  action, "postgres", 1234, false);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_SprintfTypical);

void BM_SprintfFloats(benchmark::State& state) {
  double a = 12.3456, b = 0.000123;
  for (auto _ : state) {
    // The two fixed-precision verbs round to 12.35 and 0.00, while %v names no precision and
    // receives the product, about 0.0015185.
    std::string s = core::Sprintf("Duration %.2fs, Severity %.2f, mean %v", a, b, a * b);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_SprintfFloats);

void BM_SprintfDurationError(benchmark::State& state) {
  core::Error err("dial tcp 10.0.0.1:5432: connection refused");
  for (auto _ : state) {
    std::string s = core::Sprintf("Dial(%t, %s, %s, %s) failed: %v", true, "tcp",
                                  std::chrono::seconds(60), std::chrono::seconds(80), err);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_SprintfDurationError);

// Baseline for BM_SprintfTypical: it yields the same kind of line through the C library. The
// quotes are written into the format and the boolean is passed as ready text, so snprintf does
// neither conversion.
void BM_SnprintfReference(benchmark::State& state) {
  const std::string action = "SELECT";
  uint64_t id = 0x1234abcdULL;
  for (auto _ : state) {
    char buf[256];
    int n = std::snprintf(buf, sizeof buf, "capturing sample for %016lx/%s db=\"%s\" len=%d warn=%s",
                          static_cast<unsigned long>(id), action.c_str(), "postgres", 1234,
                          "false");
    // snprintf returns the length without the terminating NUL, here 78, which works as the
    // string's length only while it stays below the 256 bytes of buf. Copying into a string gives
    // this side a string to build as well.
    std::string s(buf, static_cast<size_t>(n));
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_SnprintfReference);

void BM_LogLineToFile(benchmark::State& state) {
  // mkdtemp overwrites the X characters in place, so this must be a writable array, not a pointer
  // to a literal.
  char tmpl[] = "/tmp/format_bench.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    state.SkipWithError("mkdtemp");
    return;
  }
  std::string path = std::string(tmpl) + "/agent.log";
  if (!logging::UseLogfile(path).ok()) {
    state.SkipWithError("UseLogfile");
    return;
  }
  logging::SetLevel(4);
  int64_t i = 0;
  for (auto _ : state) logging::Printf("poller %s tick %d took %v", "bgwriter", ++i, 0.0123);
  // rmdir removes only an empty directory, so the log file has to go first.
  unlink(path.c_str());
  rmdir(tmpl);
}
BENCHMARK(BM_LogLineToFile);

void BM_LogLineFiltered(benchmark::State& state) {
  logging::SetLevel(4);
  int64_t i = 0;
  for (auto _ : state) logging::Debugf("poller %s tick %d", "bgwriter", ++i);
}
BENCHMARK(BM_LogLineFiltered);

}  // namespace

BENCHMARK_MAIN();
