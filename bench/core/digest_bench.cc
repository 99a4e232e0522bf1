// digest_bench.cc: statements digested per second on one core over the corpus
// in bench/data (see gen_digest_corpus.py), with the PostgreSQL defaults, with
// lists and stripping on, with the query id, and side by side with
// libpg_query's fingerprint and normalise over the same statements; plus the
// two hostile shapes (many statements, deep nesting).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/digest/digest.h"
#include "core/digest/flags.h"
#include "core/ident/ident.h"

#ifdef HAVE_PG_QUERY
extern "C" {
#include <pg_query.h>
}
#endif

namespace {

using core::digest::Flag;
using core::digest::SqlDigestFlags;

const std::vector<std::string>& corpus() {
  static const std::vector<std::string> statements = [] {
    const char* path = std::getenv("DIGEST_CORPUS");
    std::ifstream in(path != nullptr ? path : DIGEST_CORPUS, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read the digest corpus");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= all.size()) {
      size_t end = all.find('\0', start);
      if (end == std::string::npos) end = all.size();
      if (end > start) out.push_back(all.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }();
  return statements;
}

void runDigests(benchmark::State& state, SqlDigestFlags flags, bool with_id) {
  const auto& stmts = corpus();
  std::string buf;
  buf.reserve(1 << 16);
  core::digest::DigestResult d;
  int64_t bytes = 0;
  uint64_t sink = 0;
  for (auto _ : state) {
    for (const auto& s : stmts) {
      buf.assign(s);  // the digest is written over its input
      core::digest::DigestInto(buf.data(), buf.size(), flags, {}, &d);
      if (with_id) sink += core::ident::IDFromString(d.digest);
      benchmark::DoNotOptimize(d.digest.data());
      bytes += static_cast<int64_t>(s.size());
    }
  }
  benchmark::DoNotOptimize(sink);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(stmts.size()));
  state.SetBytesProcessed(bytes);
}

constexpr SqlDigestFlags kPg = Flag::pgsql | Flag::ansi_quotes | Flag::digestParameterPlaceholders;
constexpr SqlDigestFlags kStripAll = kPg | Flag::strip_select_columns | Flag::strip_update_columns |
                                     Flag::strip_insert_columns | Flag::strip_select_tables_always |
                                     Flag::digestStripConditions;

void BM_Digest(benchmark::State& state) { runDigests(state, kPg, false); }
void BM_DigestWithQueryId(benchmark::State& state) { runDigests(state, kPg, true); }
void BM_DigestCollectComments(benchmark::State& state) {
  runDigests(state, kPg | Flag::digestCollectComments | Flag::digestAllNulls, false);
}
void BM_DigestStripAll(benchmark::State& state) { runDigests(state, kStripAll, false); }
void BM_DigestStripCase(benchmark::State& state) { runDigests(state, kPg | Flag::strip_case_always, false); }
void BM_DigestTruncateMultiStmt(benchmark::State& state) { runDigests(state, kPg | Flag::truncate_multi_stmt, false); }
BENCHMARK(BM_Digest);
BENCHMARK(BM_DigestWithQueryId);
BENCHMARK(BM_DigestCollectComments);
BENCHMARK(BM_DigestStripAll);
BENCHMARK(BM_DigestStripCase);
BENCHMARK(BM_DigestTruncateMultiStmt);

#ifdef HAVE_PG_QUERY
void BM_PgQueryFingerprint(benchmark::State& state) {
  const auto& stmts = corpus();
  int64_t failed = 0;
  for (auto _ : state) {
    for (const auto& s : stmts) {
      PgQueryFingerprintResult r = pg_query_fingerprint(s.c_str());
      if (r.error != nullptr) ++failed;
      benchmark::DoNotOptimize(r.fingerprint);
      pg_query_free_fingerprint_result(r);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(stmts.size()));
  state.counters["failed"] = static_cast<double>(failed) / static_cast<double>(state.iterations());
}

void BM_PgQueryNormalize(benchmark::State& state) {
  const auto& stmts = corpus();
  int64_t failed = 0;
  for (auto _ : state) {
    for (const auto& s : stmts) {
      PgQueryNormalizeResult r = pg_query_normalize(s.c_str());
      if (r.error != nullptr) ++failed;
      benchmark::DoNotOptimize(r.normalized_query);
      pg_query_free_normalize_result(r);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(stmts.size()));
  state.counters["failed"] = static_cast<double>(failed) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PgQueryFingerprint);
BENCHMARK(BM_PgQueryNormalize);
#endif

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// 100,000 statements in one text: one pass, nothing moved per statement.
void BM_ManyStatements(benchmark::State& state) {
  const std::string text = repeat("select 1; ", 100000);
  std::string buf;
  core::digest::DigestResult d;
  for (auto _ : state) {
    buf = text;
    core::digest::DigestInto(buf.data(), buf.size(), kPg, {}, &d);
    benchmark::DoNotOptimize(d.digest.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ManyStatements)->Unit(benchmark::kMillisecond);

// 10,000 nested sub-selects: bounded depth, the rest becomes "?".
void BM_DeepNesting(benchmark::State& state) {
  const int n = 10000;
  const std::string text = "select * from " + repeat("(select * from ", n) + "t" + std::string(n, ')');
  std::string buf;
  core::digest::DigestResult d;
  for (auto _ : state) {
    buf = text;
    core::digest::DigestInto(buf.data(), buf.size(), kPg | Flag::digestNoTruncation, {}, &d);
    benchmark::DoNotOptimize(d.digest.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_DeepNesting)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
