// pq_bench.cc: our PostgreSQL client against libpq on the fixture cluster, in
// one run: SELECT 1 round trips, reading a million rows into typed values,
// COPY-in of a million rows; ends with the table "ratio ours/libpq".
//
//   eval "$(scripts/pg-fixture env)"; build/bin/pq_bench [--rows=N] [--iterations=N] [benchmark flags]
//
// --rows sets the size of the bulk cases (1,000,000); --iterations fixes the
// round-trip cases' count instead of timing them (profile.sh uses it).
//
// Every case runs several times, ours and libpq's interleaved in random order,
// so that a slow moment of the machine or the server does not land on one
// side only; the table compares medians.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/format.h"
#include "pq/connect.h"
#include "pq/driver.h"
#include "pq_bench.h"
#include "sql/sql.h"

namespace pqbench {

// ---- Shared ----

namespace {
int64_t row_count = 1'000'000;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

int64_t decimalDigits(int64_t v) {
  int64_t d = 1;
  while (v >= 10) {
    v /= 10;
    ++d;
  }
  return d;
}
}  // namespace

const std::string& FixtureDsn() {
  static const std::string dsn = [] {
    std::string host = env("RR_PG_HOST"), port = env("RR_PG_PORT"), db = env("RR_PG_DATABASE"),
                user = env("RR_PG_SUPERUSER");
    if (host.empty() || port.empty() || db.empty() || user.empty()) return std::string();
    return "host=" + host + " port=" + port + " dbname=" + db + " user=" + user + " sslmode=disable";
  }();
  return dsn;
}

int64_t RowCount() { return row_count; }
void SetRowCount(int64_t n) { row_count = n; }

std::string ReadInt8Sql(int64_t n) {
  return "SELECT i FROM generate_series(1::int8, " + std::to_string(n) + ") i";
}
std::string ReadTextSql(int64_t n) {
  return "SELECT 'text value ' || i FROM generate_series(1::int8, " + std::to_string(n) + ") i";
}
std::string ReadTimestamptzSql(int64_t n) {
  return "SELECT timestamptz '2000-01-01 00:00:00+00' + i * interval '1.5 second' "
         "FROM generate_series(1::int8, " +
         std::to_string(n) + ") i";
}

std::string CreateCopyTableSql(const char* table) {
  return std::string("CREATE UNLOGGED TABLE IF NOT EXISTS ") + table + " (a int8, b text)";
}
std::string CopySql(const char* table) { return std::string("COPY ") + table + " (a, b) FROM STDIN"; }

const std::vector<std::string>& CopyTexts() {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> t;
    for (int i = 0; i < 64; ++i) {
      std::string s = "value " + std::to_string(i * 7919) + " ";
      s.append(static_cast<size_t>(i % 40), static_cast<char>('a' + i % 26));
      if (i % 16 == 3) s += "\ttab";
      if (i % 16 == 7) s += "\nline";
      if (i % 16 == 11) s += "back\\slash";
      t.push_back(std::move(s));
    }
    return t;
  }();
  return texts;
}

std::string CheckInt8(int64_t rows, int64_t sum) {
  int64_t n = RowCount();
  if (rows != n || sum != n * (n + 1) / 2) {
    return "int8 read gave " + std::to_string(rows) + " rows summing to " + std::to_string(sum);
  }
  return "";
}

std::string CheckText(int64_t rows, int64_t total_length) {
  int64_t n = RowCount(), want = 0;
  for (int64_t i = 1; i <= n; ++i) want += 11 + decimalDigits(i);
  if (rows != n || total_length != want) {
    return "text read gave " + std::to_string(rows) + " rows of " + std::to_string(total_length) + " bytes";
  }
  return "";
}

std::string CheckTimestamptz(int64_t rows, int64_t last_unix_seconds, int64_t last_nanos) {
  int64_t n = RowCount();
  if (rows != n || last_unix_seconds != 946684800 + 3 * n / 2 || last_nanos != (3 * n % 2) * 500'000'000) {
    return "timestamptz read gave " + std::to_string(rows) + " rows, the last " +
           std::to_string(last_unix_seconds) + "." + std::to_string(last_nanos);
  }
  return "";
}

// ---- Ours ----

namespace {

// Skips the case (when there is one: the warm-up has none).
void fail(benchmark::State* state, const std::string& why) {
  if (state != nullptr) state->SkipWithError(why.c_str());
}

// The handle every case of ours uses; `extra` adds settings to the fixture's.
sql::DB* db(benchmark::State* state, const std::string& extra = "") {
  static std::map<std::string, std::unique_ptr<sql::DB>> dbs;
  if (FixtureDsn().empty()) {
    fail(state, "no fixture cluster (eval \"$(scripts/pg-fixture env)\")");
    return nullptr;
  }
  auto& slot = dbs[extra];
  if (!slot) {
    pq::RegisterDriver();
    auto d = sql::Open("postgres", FixtureDsn() + (extra.empty() ? "" : " " + extra));
    if (!d) {
      fail(state, d.error().text());
      return nullptr;
    }
    if (auto st = d->Ping(); !st) {
      fail(state, st.error().text());
      return nullptr;
    }
    slot = std::make_unique<sql::DB>(std::move(*d));
  }
  return slot.get();
}

// A driver connection without the generic layer, to tell the layer's share
// of a cost from the wire client's.
pq::Conn* driverConn(benchmark::State* state) {
  static std::unique_ptr<pq::Conn> cn;
  if (FixtureDsn().empty()) {
    fail(state, "no fixture cluster (eval \"$(scripts/pg-fixture env)\")");
    return nullptr;
  }
  if (!cn) {
    auto c = pq::DialOpen(pq::NewDefaultDialer(), FixtureDsn());
    if (!c) {
      fail(state, c.error().text());
      return nullptr;
    }
    cn = std::move(*c);
  }
  return cn.get();
}

void skip(benchmark::State& state, const core::Error& e) { state.SkipWithError(e.text().c_str()); }

void OursSelect1Simple(benchmark::State& state) {
  sql::DB* d = db(&state);
  if (d == nullptr) return;
  for (auto _ : state) {
    int64_t v = 0;
    if (auto st = d->QueryRow(kSelect1).Scan(&v); !st || v != 1) {
      state.SkipWithError(st ? "SELECT 1 gave no 1" : st.error().text().c_str());
      break;
    }
  }
}

void OursSelect1Prepared(benchmark::State& state) {
  sql::DB* d = db(&state);
  if (d == nullptr) return;
  auto stmt = d->Prepare(kSelect1);
  if (!stmt) return skip(state, stmt.error());
  for (auto _ : state) {
    int64_t v = 0;
    if (auto st = stmt->QueryRow().Scan(&v); !st || v != 1) {
      state.SkipWithError(st ? "SELECT 1 gave no 1" : st.error().text().c_str());
      break;
    }
  }
  (void)stmt->Close();
}

void selectParam(benchmark::State& state, const std::string& extra) {
  sql::DB* d = db(&state, extra);
  if (d == nullptr) return;
  int64_t arg = 1;
  for (auto _ : state) {
    int64_t v = 0;
    if (auto st = d->QueryRow(kSelectParam, arg).Scan(&v); !st || v != arg) {
      state.SkipWithError(st ? "SELECT $1 gave another value" : st.error().text().c_str());
      break;
    }
  }
}
void OursSelectParam(benchmark::State& state) { selectParam(state, ""); }
// Parse, Bind, Describe and Execute in one exchange, the arguments sent untyped.
void OursSelectParamBinary(benchmark::State& state) { selectParam(state, "binary_parameters=yes"); }

// Reads the query's single column into T through the generic layer; `take`
// folds each value into the figures the check looks at.
template <typename T, typename Take>
void readRows(benchmark::State& state, const std::string& sql, Take take) {
  sql::DB* d = db(&state);
  if (d == nullptr) return;
  for (auto _ : state) {
    auto rows = d->Query(sql);
    if (!rows) {
      skip(state, rows.error());
      break;
    }
    T v{};
    bool ok = true;
    while (ok && rows->Next()) {
      if (auto st = rows->Scan(&v); !st) {
        skip(state, st.error());
        ok = false;
        break;
      }
      take(v);
    }
    if (!ok) break;
    if (auto st = rows->Err(); !st) {
      skip(state, st.error());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * RowCount());
}

void OursReadInt8(benchmark::State& state) {
  int64_t rows = 0, sum = 0;
  readRows<int64_t>(state, ReadInt8Sql(RowCount()), [&](int64_t v) {
    ++rows;
    sum += v;
  });
  if (!state.error_occurred()) {
    if (auto e = CheckInt8(rows / state.iterations(), sum / state.iterations()); !e.empty()) {
      state.SkipWithError(e.c_str());
    }
  }
}

void OursReadText(benchmark::State& state) {
  int64_t rows = 0, total = 0;
  readRows<std::string>(state, ReadTextSql(RowCount()), [&](const std::string& v) {
    ++rows;
    total += static_cast<int64_t>(v.size());
  });
  if (!state.error_occurred()) {
    if (auto e = CheckText(rows / state.iterations(), total / state.iterations()); !e.empty()) {
      state.SkipWithError(e.c_str());
    }
  }
}

void OursReadTimestamptz(benchmark::State& state) {
  int64_t rows = 0;
  sql::Time last;
  readRows<sql::Time>(state, ReadTimestamptzSql(RowCount()), [&](const sql::Time& v) {
    ++rows;
    last = v;
  });
  if (!state.error_occurred()) {
    if (auto e = CheckTimestamptz(rows / state.iterations(), last.UnixSeconds(), last.Nanosecond());
        !e.empty()) {
      state.SkipWithError(e.c_str());
    }
  }
}

// The same reads on a driver connection, values taken from the driver's slots.
template <typename Take>
void readDriver(benchmark::State& state, const std::string& sql, Take take) {
  pq::Conn* cn = driverConn(&state);
  if (cn == nullptr) return;
  std::array<sql::Value, 1> slot;
  for (auto _ : state) {
    auto rows = cn->Query(core::Context::Background(), sql, {});
    if (!rows) {
      skip(state, rows.error());
      break;
    }
    bool ok = true;
    for (;;) {
      auto more = (*rows)->Next(slot);
      if (!more) {
        skip(state, more.error());
        ok = false;
        break;
      }
      if (!*more) break;
      if (!take(slot[0])) {
        state.SkipWithError(core::Sprintf("unexpected value of kind %s", sql::KindName(slot[0])).c_str());
        ok = false;
        break;
      }
    }
    (void)(*rows)->Close();
    if (!ok) break;
  }
  state.SetItemsProcessed(state.iterations() * RowCount());
}

void OursDriverReadInt8(benchmark::State& state) {
  int64_t rows = 0, sum = 0;
  readDriver(state, ReadInt8Sql(RowCount()), [&](const sql::Value& v) {
    auto* p = std::get_if<int64_t>(&v);
    if (p == nullptr) return false;
    ++rows;
    sum += *p;
    return true;
  });
  if (!state.error_occurred()) {
    if (auto e = CheckInt8(rows / state.iterations(), sum / state.iterations()); !e.empty()) {
      state.SkipWithError(e.c_str());
    }
  }
}

void OursDriverReadText(benchmark::State& state) {
  int64_t rows = 0, total = 0;
  std::string s;
  readDriver(state, ReadTextSql(RowCount()), [&](const sql::Value& v) {
    auto* p = std::get_if<std::string>(&v);
    if (p == nullptr) return false;
    s.assign(*p);  // the caller's own copy, as libpq's side makes
    ++rows;
    total += static_cast<int64_t>(s.size());
    return true;
  });
  if (!state.error_occurred()) {
    if (auto e = CheckText(rows / state.iterations(), total / state.iterations()); !e.empty()) {
      state.SkipWithError(e.c_str());
    }
  }
}

void OursDriverReadTimestamptz(benchmark::State& state) {
  int64_t rows = 0;
  sql::Time last;
  readDriver(state, ReadTimestamptzSql(RowCount()), [&](const sql::Value& v) {
    auto* p = std::get_if<sql::Time>(&v);
    if (p == nullptr) return false;
    ++rows;
    last = *p;
    return true;
  });
  if (!state.error_occurred()) {
    if (auto e = CheckTimestamptz(rows / state.iterations(), last.UnixSeconds(), last.Nanosecond());
        !e.empty()) {
      state.SkipWithError(e.c_str());
    }
  }
}

void OursCopyIn(benchmark::State& state) {
  sql::DB* d = db(&state);
  if (d == nullptr) return;
  if (auto r = d->Exec(CreateCopyTableSql(kCopyTableOurs)); !r) return skip(state, r.error());
  const std::string copy = CopySql(kCopyTableOurs);
  const auto& texts = CopyTexts();
  const int64_t n = RowCount();
  for (auto _ : state) {
    state.PauseTiming();
    auto t = d->Exec(std::string("TRUNCATE ") + kCopyTableOurs);
    state.ResumeTiming();
    if (!t) {
      skip(state, t.error());
      break;
    }
    auto tx = d->Begin();
    if (!tx) {
      skip(state, tx.error());
      break;
    }
    auto st = tx->Prepare(copy);
    if (!st) {
      skip(state, st.error());
      break;
    }
    bool ok = true;
    for (int64_t i = 1; i <= n; ++i) {
      if (auto r = st->Exec(i, texts[static_cast<size_t>(i) % texts.size()]); !r) {
        skip(state, r.error());
        ok = false;
        break;
      }
    }
    if (!ok) break;
    auto end = st->Exec();
    if (!end) {
      skip(state, end.error());
      break;
    }
    if (auto affected = end->RowsAffected(); !affected || *affected != n) {
      state.SkipWithError("COPY did not report every row");
      break;
    }
    (void)st->Close();
    if (auto c = tx->Commit(); !c) {
      skip(state, c.error());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// ---- The run and the table ----

struct Sample {
  double real = 0;  // seconds per iteration
  double cpu = 0;   // this process's CPU seconds per iteration
};

// Shows the aggregates of repeated cases (or the single runs) and keeps every
// repetition's time for the table.
class TableReporter : public benchmark::ConsoleReporter {
 public:
  TableReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> shown;
    bool has_aggregates = false;  // the report of a case's repetitions
    for (const auto& r : runs) has_aggregates |= r.run_type == Run::RT_Aggregate;
    for (const auto& r : runs) {
      const std::string& name = r.run_name.function_name;
      if (r.run_type == Run::RT_Iteration) {
        if (r.error_occurred) {
          errors[name] = r.error_message;
        } else if (r.iterations > 0) {
          auto it = static_cast<double>(r.iterations);
          samples[name].push_back({r.real_accumulated_time / it, r.cpu_accumulated_time / it});
        }
      }
      // Single repetitions of a repeated case are summed up by its aggregates.
      bool repeated = has_aggregates || r.repetitions > 1;
      if (!repeated || r.run_type == Run::RT_Aggregate || r.error_occurred) shown.push_back(r);
    }
    if (!shown.empty()) ConsoleReporter::ReportRuns(shown);
  }

  std::map<std::string, std::vector<Sample>> samples;
  std::map<std::string, std::string> errors;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string formatTime(double s) {
  char buf[32];
  if (s < 1e-3) {
    std::snprintf(buf, sizeof buf, "%.1f us", s * 1e6);
  } else if (s < 1) {
    std::snprintf(buf, sizeof buf, "%.1f ms", s * 1e3);
  } else {
    std::snprintf(buf, sizeof buf, "%.3f s", s);
  }
  return buf;
}

struct Pair {
  std::string label;
  std::string ours;
  std::string libpq;
};

void printTable(const TableReporter& rep, const std::vector<Pair>& pairs) {
  std::printf("\nratio ours/libpq (median per iteration over the repetitions; rows = %lld)\n"
              "  best: the fastest repetition of each side; cpu: this process's CPU time\n",
              static_cast<long long>(RowCount()));
  std::printf("%-40s %11s %11s %7s %7s %7s\n", "workload", "ours", "libpq", "ratio", "best", "cpu");
  for (const auto& p : pairs) {
    auto ran = [&](const std::string& name) { return rep.errors.contains(name) || rep.samples.contains(name); };
    if (!ran(p.ours) && !ran(p.libpq)) continue;  // filtered out
    auto fail = [&](const std::string& name) -> std::string {
      auto e = rep.errors.find(name);
      if (e != rep.errors.end()) return name + ": " + e->second;
      if (!rep.samples.contains(name)) return name + ": not run";
      return "";
    };
    std::string why = fail(p.ours);
    if (why.empty()) why = fail(p.libpq);
    if (!why.empty()) {
      std::printf("%-40s skipped (%s)\n", p.label.c_str(), why.c_str());
      continue;
    }
    auto stat = [&](const std::string& name, bool cpu, bool best) {
      std::vector<double> v;
      for (const auto& s : rep.samples.at(name)) v.push_back(cpu ? s.cpu : s.real);
      return best ? *std::min_element(v.begin(), v.end()) : median(v);
    };
    double ours = stat(p.ours, false, false), libpq = stat(p.libpq, false, false);
    double best = stat(p.ours, false, true) / stat(p.libpq, false, true);
    double ours_cpu = stat(p.ours, true, false), libpq_cpu = stat(p.libpq, true, false);
    std::printf("%-40s %11s %11s %7.2f %7.2f %7.2f\n", p.label.c_str(), formatTime(ours).c_str(),
                formatTime(libpq).c_str(), ours / libpq, best, libpq_cpu > 0 ? ours_cpu / libpq_cpu : 0.0);
  }
}

bool hasFlag(const std::vector<char*>& args, std::string_view prefix) {
  for (char* a : args) {
    if (std::string_view(a).starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace
}  // namespace pqbench

int main(int argc, char** argv) {
  using namespace pqbench;
  std::vector<char*> args;
  long long round_trips = 0;  // --iterations: fixed count for the round-trip cases
  for (int i = 0; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with("--iterations=")) {
      round_trips = std::atoll(argv[i] + 13);
      if (round_trips < 1) {
        std::fprintf(stderr, "pq_bench: --iterations wants a positive number\n");
        return 2;
      }
      continue;
    }
    if (a.starts_with("--rows=")) {
      long long n = std::atoll(argv[i] + 7);
      if (n < 2) {
        std::fprintf(stderr, "pq_bench: --rows wants a number of at least 2\n");
        return 2;
      }
      SetRowCount(n);
      continue;
    }
    args.push_back(argv[i]);
  }
  // Repetitions in random order unless the caller chose otherwise: the two
  // sides of a pair then meet the same conditions.
  static char reps[] = "--benchmark_repetitions=5";
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  if (!hasFlag(args, "--benchmark_repetitions")) args.push_back(reps);
  if (!hasFlag(args, "--benchmark_enable_random_interleaving")) args.push_back(interleave);
  int n = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 2;

  if (FixtureDsn().empty()) {
    std::printf("pq_bench: skipped: no fixture cluster (scripts/pg-fixture start; "
                "eval \"$(scripts/pg-fixture env)\")\n");
    return 0;
  }

  std::string rows = RowCount() == 1'000'000 ? "1M" : std::to_string(RowCount());
  std::vector<Pair> pairs;
  auto add = [&](const std::string& label, const std::string& name, void (*ours)(benchmark::State&),
                 void (*libpq)(benchmark::State&), bool bulk) {
    auto* o = benchmark::RegisterBenchmark((name + "/ours").c_str(), ours);
    auto* l = libpq ? benchmark::RegisterBenchmark((name + "/libpq").c_str(), libpq) : nullptr;
    for (auto* b : {o, l}) {
      if (b == nullptr) continue;
      b->UseRealTime();
      // A bulk case is long enough for one iteration per repetition.
      if (bulk) {
        b->Unit(benchmark::kMillisecond)->Iterations(1);
      } else if (round_trips > 0) {
        b->Unit(benchmark::kMicrosecond)->Iterations(round_trips);
      } else {
        b->Unit(benchmark::kMicrosecond)->MinTime(0.3);
      }
    }
    pairs.push_back({label, name + "/ours", name + "/libpq"});
  };
  auto extra = [&](const std::string& label, const std::string& name, void (*ours)(benchmark::State&),
                   const std::string& against, bool bulk) {
    add(label, name, ours, nullptr, bulk);
    pairs.back().libpq = against + "/libpq";
  };
  add("SELECT 1, simple protocol", "select1_simple", OursSelect1Simple, LibpqSelect1Simple, false);
  add("SELECT 1, extended, prepared", "select1_prepared", OursSelect1Prepared, LibpqSelect1Prepared, false);
  add("SELECT $1::int8, extended, unnamed", "select_param", OursSelectParam, LibpqSelectParam, false);
  extra("  same, binary_parameters=yes", "select_param_binary", OursSelectParamBinary, "select_param", false);
  add("read " + rows + " int8", "read_int8", OursReadInt8, LibpqReadInt8, true);
  extra("  driver level (no sql layer)", "read_int8_driver", OursDriverReadInt8, "read_int8", true);
  add("read " + rows + " text", "read_text", OursReadText, LibpqReadText, true);
  extra("  driver level (no sql layer)", "read_text_driver", OursDriverReadText, "read_text", true);
  add("read " + rows + " timestamptz", "read_timestamptz", OursReadTimestamptz, LibpqReadTimestamptz, true);
  extra("  driver level (no sql layer)", "read_timestamptz_driver", OursDriverReadTimestamptz,
        "read_timestamptz", true);
  add("COPY in " + rows + " rows (int8, text)", "copy_in", OursCopyIn, LibpqCopyIn, true);

  // Every connection opens now: no case's first repetition pays for it.
  if (db(nullptr) == nullptr || db(nullptr, "binary_parameters=yes") == nullptr || driverConn(nullptr) == nullptr ||
      !LibpqWarmUp()) {
    std::fprintf(stderr, "pq_bench: a connection failed; the cases report why\n");
  }

  TableReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  printTable(rep, pairs);
  benchmark::Shutdown();
  return 0;
}
