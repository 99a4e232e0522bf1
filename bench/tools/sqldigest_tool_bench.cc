// sqldigest_tool_bench.cc: bytes per second through the sqldigest program,
// process start included, over 10 MB of corpus statements (NUL-separated).
// Compare with digest_bench's BM_DigestWithQueryId on the same statements.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include <unistd.h>

namespace {

constexpr size_t kTarget = 10 << 20;

const std::string& inputPath() {
  // The static initializer runs once, on the first call, so every later call returns the same path
  // without writing again. The stream out is closed when the lambda returns, before anyone reads
  // the file.
  static const std::string path = [] {
    std::ifstream in(DIGEST_CORPUS, std::ios::binary);
    std::string corpus((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string p = "/tmp/sqldigest_tool_bench." + std::to_string(::getpid()) + ".sql";
    std::ofstream out(p, std::ios::binary);
    size_t written = 0;
    // Whole copies only, so the file may pass kTarget by up to one copy: a 3 MiB corpus is written
    // four times. An empty corpus leaves an empty file.
    while (written < kTarget && !corpus.empty()) {
      out << corpus << '\0';
      written += corpus.size() + 1;
    }
    return p;
  }();
  return path;
}

void BM_SqldigestTool(benchmark::State& state) {
  const std::string cmd = std::string(SQLDIGEST_BIN) + " -0 < " + inputPath() + " > /dev/null 2>&1";
  // Opened at the end, so tellg gives the file's size.
  std::ifstream f(inputPath(), std::ios::binary | std::ios::ate);
  auto bytes = static_cast<int64_t>(f.tellg());
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("sqldigest failed");
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}
// Wall time is used because the work happens in a child process, whose CPU time this thread's
// clock does not count.
BENCHMARK(BM_SqldigestTool)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::remove(inputPath().c_str());
}
