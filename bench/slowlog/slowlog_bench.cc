// slowlog_bench.cc: the parser alone, in process and on this thread: lines of
// generated statement and duration pairs through Parser::Line (patterns,
// time stamps, digest, sensitive-text test, event), bytes per second.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

#include "agents/ri-rizar-oreruru/slowlog/parser/parser.h"
#include "gen.h"

namespace slp = agents::ri_rizar_oreruru::slowlog::parser;

namespace {

std::vector<std::string> lines() {
  slowloggen::Writer w(slowloggen::LoadStatements(std::string(RR_SOURCE_DIR) + "/bench/data/digest_corpus.sql"),
                       7);
  std::string text;
  for (int i = 0; i < 20000; ++i) w.Pair(text);
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

void BM_ParserLines(benchmark::State& state) {
  static const std::vector<std::string> kLines = lines();
  size_t bytes = 0;
  for (const auto& l : kLines) bytes += l.size() + 1;
  slp::Events out(slp::kEventsCapacity);
  slp::Parser p(out);
  for (auto _ : state) {
    for (const auto& l : kLines) {
      p.Line(l);
      if (auto ev = out.TryReceive()) benchmark::DoNotOptimize(*ev);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
}
BENCHMARK(BM_ParserLines)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
