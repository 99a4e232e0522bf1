// digest_bench.cc: statements digested per second on one core over the corpus
// in bench/data (see gen_digest_corpus.py), with the PostgreSQL defaults, with
// lists and stripping on, with the query id, and side by side with
// libpg_query's fingerprint and normalise over the same statements; the same
// with and without the query id over the long-statement corpus
// (gen_long_corpus.py); plus the two hostile shapes (many statements, deep
// nesting).
//
// The goal is a million statements a second per core, query id included, on
// both corpora: the "goal_x" column is the rate divided by that goal (1.00 or
// more meets it). Rates depend on the machine and its load; for before/after
// comparisons count instructions instead (valgrind --tool=callgrind).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <string>
#include <vector>

#include "digest_corpus.h"  // beside this file
#include "core/digest/digest.h"
#include "core/digest/flags.h"
#include "core/digest/settings_internal.h"
#include "core/ident/ident.h"

#ifdef HAVE_PG_QUERY
extern "C" {
#include <pg_query.h>
}
#endif

namespace {

using core::digest::Flag;
using core::digest::SqlDigestFlags;

std::vector<std::string> readCorpus(const char* env, const char* fallback) {
  const char* path = std::getenv(env);
  if (path == nullptr) path = fallback;
  std::vector<std::string> out;
  if (!ReadDigestCorpus(path, &out)) throw std::runtime_error(std::string("cannot read the digest corpus ") + path);
  return out;
}

const std::vector<std::string>& corpus() {
  static const std::vector<std::string> statements = readCorpus("DIGEST_CORPUS", DIGEST_CORPUS);
  return statements;
}

// A few hundred bytes per statement: joins, IN lists, CASE and comments.
const std::vector<std::string>& longCorpus() {
  static const std::vector<std::string> statements = readCorpus("DIGEST_LONG_CORPUS", DIGEST_LONG_CORPUS);
  return statements;
}

// Statements per second over the goal of one million per second per core.
constexpr double kGoalPerSecond = 1e6;

// The goal is per core, so the ratio divides by this thread's CPU time, as
// items_per_second does.
double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void runDigestsOver(benchmark::State& state, const std::vector<std::string>& stmts, SqlDigestFlags flags,
                    bool with_id) {
  std::string buf;
  buf.reserve(1 << 16);
  core::digest::DigestResult d;
  int64_t bytes = 0;
  uint64_t sink = 0;
  const double cpu_start = threadCpuSeconds();
  for (auto _ : state) {
    for (const auto& s : stmts) {
      buf.assign(s);  // the digest is written over its input
      core::digest::DigestInto(buf.data(), buf.size(), flags, {}, &d);
      if (with_id) sink += core::ident::IDFromString(d.digest);
      benchmark::DoNotOptimize(d.digest.data());
      bytes += static_cast<int64_t>(s.size());
    }
  }
  const double cpu_seconds = threadCpuSeconds() - cpu_start;
  benchmark::DoNotOptimize(sink);
  const double items = static_cast<double>(state.iterations()) * static_cast<double>(stmts.size());
  state.SetItemsProcessed(static_cast<int64_t>(items));
  state.SetBytesProcessed(bytes);
  if (cpu_seconds > 0) state.counters["goal_x"] = items / cpu_seconds / kGoalPerSecond;
}

void runDigests(benchmark::State& state, SqlDigestFlags flags, bool with_id) {
  runDigestsOver(state, corpus(), flags, with_id);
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
void BM_DigestLong(benchmark::State& state) { runDigestsOver(state, longCorpus(), kPg, false); }
void BM_DigestLongWithQueryId(benchmark::State& state) { runDigestsOver(state, longCorpus(), kPg, true); }
// The same with the baseline (SSE2) block reader, where the processor would
// run the AVX2 one: the rate of machines without AVX2.
void runBaseline(benchmark::State& state, const std::vector<std::string>& stmts) {
  core::digest::internal::settings().plain_runs_baseline = true;
  runDigestsOver(state, stmts, kPg, true);
  core::digest::internal::settings().plain_runs_baseline = false;
}
void BM_DigestWithQueryIdBaselineReader(benchmark::State& state) { runBaseline(state, corpus()); }
void BM_DigestLongWithQueryIdBaselineReader(benchmark::State& state) { runBaseline(state, longCorpus()); }
// The query id alone, over the digests of the long corpus: the MD5 share of
// BM_DigestLongWithQueryId.
void BM_QueryIdOfLongDigests(benchmark::State& state) {
  std::vector<std::string> digests;
  for (const auto& s : longCorpus()) {
    std::string buf = s;
    digests.emplace_back(core::digest::Digest(buf, kPg).digest);
  }
  uint64_t sink = 0;
  for (auto _ : state) {
    for (const auto& d : digests) sink += core::ident::IDFromString(d);
  }
  benchmark::DoNotOptimize(sink);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(digests.size()));
}
BENCHMARK(BM_Digest);
BENCHMARK(BM_DigestWithQueryId);
BENCHMARK(BM_DigestLong);
BENCHMARK(BM_DigestLongWithQueryId);
BENCHMARK(BM_QueryIdOfLongDigests);
BENCHMARK(BM_DigestWithQueryIdBaselineReader);
BENCHMARK(BM_DigestLongWithQueryIdBaselineReader);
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
