// pq_bench.cc: our PostgreSQL client against libpq on the fixture cluster, in
// one run: SELECT 1 round trips, reading a million rows into typed values,
// COPY-in of a million rows; ends with the table "ratio ours/libpq", each
// ratio next to its goal (at most 1.0x libpq for the round trips, the reads
// through the SQL layer and COPY).
//
//   eval "$(scripts/pg-fixture env)"; build/bin/pq_bench [--rows=N] [--iterations=N] [benchmark flags]
//
// --rows sets the size of the bulk cases (1,000,000); --iterations fixes the
// round-trip cases' count instead of timing them (profile.sh uses it).
//
// Every case runs several times, ours and libpq's interleaved in random order,
// so that a slow moment of the machine or the server does not land on one
// side only; the table compares medians. A round trip's time swings by several
// times on a busy machine, in phases longer than a repetition, so the SELECT 1
// cases are also compared paired: the two sides take turns in short blocks and
// the second table gives the median of the blocks' ratios (--paired_rounds=N,
// 0 to skip).
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <regex>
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

const std::string& ScramDsn() {
  static const std::string dsn = [] {
    std::string user = env("RR_PG_SCRAM_USER"), pass = env("RR_PG_SCRAM_PASS");
    if (FixtureDsn().empty() || user.empty() || pass.empty()) return std::string();
    std::string d = FixtureDsn();
    d.replace(d.find(" user="), std::string::npos, " user=" + user + " password=" + pass + " sslmode=disable");
    return d;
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

// A new session each iteration: the dial, start-up, SCRAM-SHA-256 (the
// salting's thousands of HMAC rounds are the client's largest share) and the
// goodbye.
void OursConnectScram(benchmark::State& state) {
  if (ScramDsn().empty()) {
    state.SkipWithError("no SCRAM role in the fixture's environment");
    return;
  }
  auto dialer = pq::NewDefaultDialer();
  for (auto _ : state) {
    auto c = pq::DialOpen(dialer, ScramDsn());
    if (!c) {
      skip(state, c.error());
      break;
    }
  }
}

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

// ---- Paired round trips ----

// Our side of the paired comparison: a handle of its own (one connection).
class OursSession {
 public:
  static std::unique_ptr<OursSession> Open() {
    if (FixtureDsn().empty()) return nullptr;
    auto d = sql::Open("postgres", FixtureDsn());
    if (!d || !d->Ping()) return nullptr;
    return std::unique_ptr<OursSession>(new OursSession(std::move(*d)));
  }
  ~OursSession() {
    (void)stmt_.Close();
    (void)db_.Close();
  }
  bool Select1() {
    int64_t v = 0;
    return db_.QueryRow(kSelect1).Scan(&v) && v == 1;
  }
  bool Select1Prepared() {
    if (!prepared_) {
      auto s = db_.Prepare(kSelect1);
      if (!s) return false;
      stmt_ = std::move(*s);
      prepared_ = true;
    }
    int64_t v = 0;
    return stmt_.QueryRow().Scan(&v) && v == 1;
  }

 private:
  explicit OursSession(sql::DB d) : db_(std::move(d)) {}
  sql::DB db_;
  sql::Stmt stmt_;
  bool prepared_ = false;
};

struct PairedCase {
  std::string label;
  std::string name;  // matched against --benchmark_filter
  bool (OursSession::*ours)();
  bool (LibpqSession::*libpq)();
  double goal;
};

struct PairedResult {
  double ratio = 0;      // median of the blocks' wall-time ratios
  double cpu_ratio = 0;  // median of the blocks' thread-CPU ratios
  double ours_us = 0;    // median wall time per round trip
  double libpq_us = 0;
  std::string error;
};

double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double median(std::vector<double> v);

// `rounds` rounds, each on a new connection per side, of `blocks` blocks of
// `per_block` round trips, the sides alternating which goes first. New
// connections each round: how fast a connection's round trips are depends on
// where the server's process for it and ours get scheduled, which holds for
// the connection's life and differs several times between connections.
PairedResult runPaired(const PairedCase& c, int rounds, int blocks, int per_block) {
  std::vector<double> wall_ratio, cpu_ratio, ours_us, libpq_us;
  for (int round = 0; round < rounds; ++round) {
    auto ours = OursSession::Open();
    auto libpq = LibpqSession::Open();
    if (!ours || !libpq) return {.error = "a connection failed"};
    auto one = [&](bool first_ours, int n, double* wall, double* cpu) {
      double c0 = threadCpuSeconds();
      auto t0 = std::chrono::steady_clock::now();
      for (int i = 0; i < n; ++i) {
        if (!(first_ours ? ((*ours).*c.ours)() : ((*libpq).*c.libpq)())) return false;
      }
      *wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      *cpu = threadCpuSeconds() - c0;
      return true;
    };
    double w, cp;
    // Warm both (statements prepared, buffers grown) outside the blocks.
    if (!one(true, per_block, &w, &cp) || !one(false, per_block, &w, &cp)) {
      return {.error = "a round trip failed"};
    }
    for (int b = 0; b < blocks; ++b) {
      double ow = 0, oc = 0, lw = 0, lc = 0;
      bool ok = b % 2 == 0 ? one(true, per_block, &ow, &oc) && one(false, per_block, &lw, &lc)
                           : one(false, per_block, &lw, &lc) && one(true, per_block, &ow, &oc);
      if (!ok) return {.error = "a round trip failed"};
      wall_ratio.push_back(ow / lw);
      if (lc > 0) cpu_ratio.push_back(oc / lc);
      ours_us.push_back(ow / per_block * 1e6);
      libpq_us.push_back(lw / per_block * 1e6);
    }
  }
  PairedResult out;
  out.ratio = median(wall_ratio);
  out.cpu_ratio = cpu_ratio.empty() ? 0 : median(cpu_ratio);
  out.ours_us = median(ours_us);
  out.libpq_us = median(libpq_us);
  return out;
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
  double goal = 0;  // the most ours/libpq may be (0: no goal, shown for reference)
};

// "goal<=1.0x", and whether the median ratio meets it; "" without a goal.
std::string goalText(const Pair& p, double ratio) {
  if (p.goal <= 0) return "";
  char buf[48];
  std::snprintf(buf, sizeof buf, "goal<=%.1fx %s", p.goal, ratio <= p.goal ? "met" : "MISSED");
  return buf;
}

void printTable(const TableReporter& rep, const std::vector<Pair>& pairs) {
  std::printf("\nratio ours/libpq (median per iteration over the repetitions; rows = %lld)\n"
              "  best: the fastest repetition of each side; cpu: this process's CPU time\n",
              static_cast<long long>(RowCount()));
  std::printf("%-40s %11s %11s %7s %7s %7s  %s\n", "workload", "ours", "libpq", "ratio", "best", "cpu", "goal (ratio)");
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
    std::printf("%-40s %11s %11s %7.2f %7.2f %7.2f  %s\n", p.label.c_str(), formatTime(ours).c_str(),
                formatTime(libpq).c_str(), ours / libpq, best, libpq_cpu > 0 ? ours_cpu / libpq_cpu : 0.0,
                goalText(p, ours / libpq).c_str());
  }
}

// Runs the paired cases the filter (a regex as --benchmark_filter's, "-" in
// front negating it) selects and prints their table.
void runPairedTable(const std::vector<PairedCase>& cases, const std::string& filter, int rounds, int blocks,
                    int per_block) {
  bool negate = !filter.empty() && filter[0] == '-';
  std::regex re(negate ? filter.substr(1) : filter.empty() ? "." : filter);
  bool header = false;
  for (const auto& c : cases) {
    if (std::regex_search(c.name, re) == negate) continue;
    if (!header) {
      std::printf("\npaired round trips (%d rounds on new connections, each %d blocks of %d, the sides\n"
                  "  taking turns; medians over the blocks) ratio: of the blocks' wall times; cpu: of this\n"
                  "  thread's CPU time in them\n",
                  rounds, blocks, per_block);
      std::printf("%-40s %11s %11s %7s %7s  %s\n", "workload", "ours", "libpq", "ratio", "cpu", "goal (ratio)");
      header = true;
    }
    PairedResult r = runPaired(c, rounds, blocks, per_block);
    if (!r.error.empty()) {
      std::printf("%-40s skipped (%s)\n", c.label.c_str(), r.error.c_str());
      continue;
    }
    Pair p{c.label, "", "", c.goal};
    std::printf("%-40s %11s %11s %7.2f %7.2f  %s\n", c.label.c_str(), formatTime(r.ours_us * 1e-6).c_str(),
                formatTime(r.libpq_us * 1e-6).c_str(), r.ratio, r.cpu_ratio, goalText(p, r.ratio).c_str());
  }
}

// The number of "--<name>=N" when arg is that flag, else nothing; a number
// below min ends the program with the flag's complaint.
std::optional<long long> numberFlag(std::string_view arg, std::string_view name, long long min, const char* want) {
  std::string prefix = "--" + std::string(name) + "=";
  if (!arg.starts_with(prefix)) return std::nullopt;
  long long n = std::atoll(std::string(arg.substr(prefix.size())).c_str());
  if (n < min) {
    std::fprintf(stderr, "pq_bench: --%s wants %s\n", std::string(name).c_str(), want);
    std::exit(2);
  }
  return n;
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
  int paired_rounds = 20;      // --paired_rounds: rounds of the paired comparison (0: none)
  std::string filter;          // --benchmark_filter, also applied to the paired cases
  for (int i = 0; i < argc; ++i) {
    std::string_view a = argv[i];
    if (auto n = numberFlag(a, "iterations", 1, "a positive number")) {
      round_trips = *n;
      continue;
    }
    if (auto n = numberFlag(a, "paired_rounds", 0, "0 or more")) {
      paired_rounds = static_cast<int>(std::min<long long>(*n, 1'000'000));
      continue;
    }
    if (auto n = numberFlag(a, "rows", 2, "a number of at least 2")) {
      SetRowCount(*n);
      continue;
    }
    if (a.starts_with("--benchmark_filter=")) filter = std::string(a.substr(19));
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
  // goal: the most ours/libpq may be (issue 51); 0 for cases shown for reference.
  auto add = [&](const std::string& label, const std::string& name, void (*ours)(benchmark::State&),
                 void (*libpq)(benchmark::State&), bool bulk, double goal) {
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
    pairs.push_back({label, name + "/ours", name + "/libpq", goal});
  };
  auto extra = [&](const std::string& label, const std::string& name, void (*ours)(benchmark::State&),
                   const std::string& against, bool bulk) {
    add(label, name, ours, nullptr, bulk, 0);
    pairs.back().libpq = against + "/libpq";
  };
  add("SELECT 1, simple protocol", "select1_simple", OursSelect1Simple, LibpqSelect1Simple, false, 1.0);
  add("SELECT 1, extended, prepared", "select1_prepared", OursSelect1Prepared, LibpqSelect1Prepared, false, 1.0);
  add("SELECT $1::int8, extended, unnamed", "select_param", OursSelectParam, LibpqSelectParam, false, 0);
  extra("  same, binary_parameters=yes", "select_param_binary", OursSelectParamBinary, "select_param", false);
  add("read " + rows + " int8", "read_int8", OursReadInt8, LibpqReadInt8, true, 1.0);
  extra("  driver level (no sql layer)", "read_int8_driver", OursDriverReadInt8, "read_int8", true);
  add("read " + rows + " text", "read_text", OursReadText, LibpqReadText, true, 1.0);
  extra("  driver level (no sql layer)", "read_text_driver", OursDriverReadText, "read_text", true);
  add("read " + rows + " timestamptz", "read_timestamptz", OursReadTimestamptz, LibpqReadTimestamptz, true, 1.0);
  extra("  driver level (no sql layer)", "read_timestamptz_driver", OursDriverReadTimestamptz,
        "read_timestamptz", true);
  add("COPY in " + rows + " rows (int8, text)", "copy_in", OursCopyIn, LibpqCopyIn, true, 1.0);
  add("connect, SCRAM-SHA-256", "connect_scram", OursConnectScram, LibpqConnectScram, false, 0);

  // Every connection opens now: no case's first repetition pays for it.
  if (db(nullptr) == nullptr || db(nullptr, "binary_parameters=yes") == nullptr || driverConn(nullptr) == nullptr ||
      !LibpqWarmUp()) {
    std::fprintf(stderr, "pq_bench: a connection failed; the cases report why\n");
  }

  TableReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  printTable(rep, pairs);
  if (paired_rounds > 0) {
    // Named after the table's cases ("select1_simple/paired") for the filter.
    std::vector<PairedCase> paired = {
        {"SELECT 1, simple protocol", "select1_simple/paired", &OursSession::Select1, &LibpqSession::Select1, 1.0},
        {"SELECT 1, extended, prepared", "select1_prepared/paired", &OursSession::Select1Prepared,
         &LibpqSession::Select1Prepared, 1.0},
    };
    runPairedTable(paired, filter, paired_rounds, /*blocks=*/20, /*per_block=*/50);
  }
  benchmark::Shutdown();
  return 0;
}
