// value_bench.cc: decoding fields by type and scanning rows through the layer,
// per value, with no server: the client-side share of reading a result.
#include <benchmark/benchmark.h>

#include "pq/value.h"
#include "sql/fake_driver.h"
#include "sql/sql.h"

namespace {

// Times Decode alone: text, ps and v are set up once before the loop, and v is reused, so each
// pass overwrites the previous result.
void decode(benchmark::State& state, std::string_view text, uint32_t oid, int format,
            const sql::Location* loc) {
  pq::ParameterStatus ps{150000, loc};
  sql::Value v;
  for (auto _ : state) {
    pq::Decode(ps, text, oid, format, &v);
    benchmark::DoNotOptimize(v);
  }
}

void BM_DecodeInt8Text(benchmark::State& s) { decode(s, "1234567890123", 20, 0, nullptr); }
void BM_DecodeInt8Binary(benchmark::State& s) {
  // The explicit length 8 is needed because the literal starts with NUL bytes; without it the view
  // would end at the first one and be empty.
  decode(s, std::string_view("\0\0\0\0\0\0\x30\x39", 8), 20, 1, nullptr);
}
void BM_DecodeText(benchmark::State& s) { decode(s, "some text of a row", 25, 0, nullptr); }
void BM_DecodeTimestamptzUTC(benchmark::State& s) {
  decode(s, "2021-03-30 12:34:56.789012+00", 1184, 0, sql::Location::UTC());
}
void BM_DecodeTimestamptzNamedZone(benchmark::State& s) {
  // The zone is loaded while the argument is evaluated, before the timed loop. Its offset agrees
  // with the text: Berlin is on summer time, +02, on 30 March.
  decode(s, "2021-03-30 12:34:56.789012+02", 1184, 0,
         sql::Location::Load("Europe/Berlin").value());
}
void BM_EncodeFloat(benchmark::State& state) {
  pq::ParameterStatus ps;
  std::string out;
  for (auto _ : state) {
    // Clearing inside the loop keeps out from growing with the iteration count.
    out.clear();
    pq::Encode(ps, sql::Value(123456.789), 701, &out);
    benchmark::DoNotOptimize(out);
  }
}

// Next + Scan of one row of three columns through the pool and Rows.
void BM_LayerNextScan(benchmark::State& state) {
  auto st = std::make_shared<sqltest::FakeState>();
  sqltest::FakeResultSet set{{"a", "b", "c"}, {}, {}};
  for (int i = 0; i < 100000; ++i) {
    set.rows.push_back({int64_t{i}, std::string("text value"), sql::Time::Unix(i, 0)});
  }
  st->Script("q", sqltest::FakeScript{.sets = {set}});
  auto name = sqltest::RegisterFake(st);
  auto db = sql::Open(name, "").value();
  int64_t a = 0;
  std::string b;
  sql::Time c;
  for (auto _ : state) {
    // Next runs the rows to their end, so each iteration needs a fresh query, which is kept off
    // the clock. Only the scan loop and the destruction of rows are timed.
    state.PauseTiming();
    auto rows = db.Query("q");
    state.ResumeTiming();
    while (rows->Next()) (void)rows->Scan(&a, &b, &c);
  }
  // The factor must equal the number of rows scripted above; the rate is then rows per second,
  // each row being three values.
  state.SetItemsProcessed(state.iterations() * 100000);
  (void)db.Close();
}

BENCHMARK(BM_DecodeInt8Text);
BENCHMARK(BM_DecodeInt8Binary);
BENCHMARK(BM_DecodeText);
BENCHMARK(BM_DecodeTimestamptzUTC);
BENCHMARK(BM_DecodeTimestamptzNamedZone);
BENCHMARK(BM_EncodeFloat);
BENCHMARK(BM_LayerNextScan)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
