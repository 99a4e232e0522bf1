// gcp_bench.cc: the costs a poll pays per answer: reading a time-series page
// of 1000 points (the most a poll accepts) and signing one assertion.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/json.h"
#include "gcp/jwt.h"
#include "gcp/protojson.h"

namespace {

// Builds a page with one series holding the given number of identical points. The comma goes
// before every point but the first, so 0 points still gives valid JSON with an empty list.
std::string page(int points) {
  std::string s = R"({"timeSeries":[{"metric":{"type":"cloudsql.googleapis.com/database/up"},"points":[)";
  for (int i = 0; i < points; ++i) {
    if (i) s += ",";
    s += R"({"interval":{"startTime":"2024-05-01T10:03:00.123456Z","endTime":"2024-05-01T10:04:00.123456Z"},"value":{"int64Value":"12345"}})";
  }
  return s + "]}]}";
}

void BM_ParseTimeSeriesPage(benchmark::State& st) {
  std::string text = page(static_cast<int>(st.range(0)));
  for (auto _ : st) {
    auto j = core::ParseJson(text);
    // Both steps are timed: parsing the text into a JSON tree and converting its first series. The
    // result of the parse is dereferenced unchecked, which relies on page() producing valid JSON.
    auto ts = gcp::ParseTimeSeries((*j)["timeSeries"][0]);
    benchmark::DoNotOptimize(ts);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * text.size()));
}
BENCHMARK(BM_ParseTimeSeriesPage)->Arg(1)->Arg(1000);

void BM_ParseTimestamp(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(gcp::ParseTimestamp("2024-05-01T10:03:27.123456789Z"));
}
BENCHMARK(BM_ParseTimestamp);

void BM_SignAssertion(benchmark::State& st) {
  char dir[] = "/tmp/gcp-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) return st.SkipWithError("mkdtemp");
  std::string key = std::string(dir) + "/key.pem";
  // The key is generated before the timed loop, so only signing is measured; a non-zero exit
  // status, such as when openssl is not installed, skips the case.
  if (std::system(("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + key + " 2>/dev/null").c_str()) != 0) {
    return st.SkipWithError("openssl genpkey");
  }
  std::ifstream in(key);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string pem = ss.str();
  // The values are matched to the claims' fields by position, so reordering that struct changes
  // what is signed here.
  gcp::AssertionClaims c{"a@b", "scope", "https://oauth2.googleapis.com/token", "k", core::WallTime()};
  for (auto _ : st) benchmark::DoNotOptimize(gcp::MakeAssertion(c, pem));
  std::remove(key.c_str());
  std::remove(dir);
}
BENCHMARK(BM_SignAssertion);

}  // namespace

BENCHMARK_MAIN();
