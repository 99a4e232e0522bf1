// pq_bench.h: what both sides of the client comparison share: the fixture's
// connection string, the workloads' SQL and the checks of their results.
//
// Each workload is run once through our client and once through libpq, with
// the same SQL and the same conversions into typed values, so that the ratio of
// the two times is the cost of our client alone (the server's work is the same
// on both sides).
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pqbench {

// "host=... port=... dbname=... user=... sslmode=disable", or "" when the
// fixture's environment is absent (then every benchmark skips).
const std::string& FixtureDsn();
// The fixture's SCRAM-SHA-256 role (RR_PG_SCRAM_USER, RR_PG_SCRAM_PASS); empty without it.
const std::string& ScramDsn();
// Rows read per read workload and written per copy workload (--rows=N).
int64_t RowCount();
void SetRowCount(int64_t n);

inline constexpr const char* kSelect1 = "SELECT 1";
inline constexpr const char* kSelectParam = "SELECT $1::int8";
// One column of generate_series(1, n), as int8, text and timestamptz (every
// other value has a fraction of a second, so both branches of the parsers run).
std::string ReadInt8Sql(int64_t n);
std::string ReadTextSql(int64_t n);
std::string ReadTimestamptzSql(int64_t n);

// Copy-in targets, one per side so neither truncates the other's rows.
inline constexpr const char* kCopyTableOurs = "pqbench_copy_ours";
inline constexpr const char* kCopyTableLibpq = "pqbench_copy_libpq";
std::string CreateCopyTableSql(const char* table);
std::string CopySql(const char* table);
// The text column's values, cycled through by row number; a few need COPY
// escapes (tab, newline, backslash), as real text sometimes does.
const std::vector<std::string>& CopyTexts();

// Checks of what a read returned: "" when right, else what is wrong.
std::string CheckInt8(int64_t rows, int64_t sum);
std::string CheckText(int64_t rows, int64_t total_length);
std::string CheckTimestamptz(int64_t rows, int64_t last_unix_seconds, int64_t last_nanos);

// The libpq side (pq_bench_libpq.cc); ours is in pq_bench.cc.
// Connects before the run, so no case's first repetition pays for it.
bool LibpqWarmUp();
void LibpqSelect1Simple(benchmark::State& state);
void LibpqSelect1Prepared(benchmark::State& state);
void LibpqSelectParam(benchmark::State& state);
void LibpqReadInt8(benchmark::State& state);
void LibpqReadText(benchmark::State& state);
void LibpqReadTimestamptz(benchmark::State& state);
void LibpqCopyIn(benchmark::State& state);
void LibpqConnectScram(benchmark::State& state);

// A connection of its own for the paired comparison (pq_bench.cc), and one
// SELECT 1 round trip on it (false on a failure).
class LibpqSession {
 public:
  // nullptr when the connection fails.
  static std::unique_ptr<LibpqSession> Open();
  virtual ~LibpqSession() = default;
  virtual bool Select1() = 0;
  // Prepares the statement on first use.
  virtual bool Select1Prepared() = 0;
};

}  // namespace pqbench
