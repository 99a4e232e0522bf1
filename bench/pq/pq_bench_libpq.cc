// pq_bench_libpq.cc: the libpq side of the client comparison: the same
// workloads through libpq's PQexec family, with the conversions a careful
// libpq user writes (strtoll with its checks, a std::string per text value,
// the timestamptz text parsed into an instant).
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pq_bench.h"

namespace pqbench {
namespace {

// One connection for the whole run, like ours (whose pool keeps one idle).
// Without a state (the warm-up before the run), a failure is only kept.
PGconn* conn(benchmark::State* state) {
  // Both statics outlive the call, so every workload that calls this shares one connection, and
  // with it the session's prepared statements and open transaction. Callers borrow the pointer and
  // must not call PQfinish on it.
  static PGconn* c = nullptr;
  static std::string failure;
  // The kept failure also stops further attempts: after one failed connect, later calls go
  // straight to the skip below instead of connecting again.
  if (c == nullptr && failure.empty()) {
    if (FixtureDsn().empty()) {
      failure = "no fixture cluster (eval \"$(scripts/pg-fixture env)\")";
    } else {
      c = PQconnectdb(FixtureDsn().c_str());
      if (PQstatus(c) != CONNECTION_OK) {
        // The message belongs to the connection, so it is copied before PQfinish frees it. A
        // failed PQconnectdb still has to be finished.
        failure = std::string("libpq connect: ") + PQerrorMessage(c);
        PQfinish(c);
        c = nullptr;
      }
    }
  }
  if (c == nullptr && state != nullptr) state->SkipWithError(failure.c_str());
  return c;
}

// Runs a statement that returns no rows; false (and the benchmark skipped) on failure.
bool command(benchmark::State& state, PGconn* c, const std::string& sql) {
  PGresult* r = PQexec(c, sql.c_str());
  bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
  if (!ok) state.SkipWithError((sql + ": " + PQresultErrorMessage(r)).c_str());
  PQclear(r);
  return ok;
}

// Leaves r to the caller, who must clear it whichever way this returns; on failure the server's
// message becomes the skip reason.
bool tuplesOk(benchmark::State& state, PGresult* r) {
  if (PQresultStatus(r) == PGRES_TUPLES_OK) return true;
  state.SkipWithError(PQresultErrorMessage(r));
  return false;
}

// strtoll with the checks a typed read needs: the whole text, in range.
bool toInt64(const char* p, int64_t* out) {
  char* end = nullptr;
  // strtoll sets errno on overflow but never resets it, so an old ERANGE would otherwise fail a
  // good value.
  errno = 0;
  long long v = std::strtoll(p, &end, 10);
  // end == p catches empty text, and the terminator check catches trailing characters such as
  // "12x".
  if (end == p || *end != '\0' || errno != 0) return false;
  *out = v;
  return true;
}

// Reads between min and max digits and moves p past them. It stops at max without an error, so
// with a max of 2 "123" yields 12 and the caller's next check meets the "3". The largest max used
// is 9, so v cannot overflow.
bool digits(const char*& p, const char* end, int min, int max, int64_t* out) {
  int64_t v = 0;
  int n = 0;
  while (p < end && *p >= '0' && *p <= '9' && n < max) {
    v = v * 10 + (*p++ - '0');
    ++n;
  }
  *out = v;
  return n >= min;
}

// Steps over one required character; at the end of the text, or on another character, p stays
// where it is.
bool expect(const char*& p, const char* end, char c) {
  if (p == end || *p != c) return false;
  ++p;
  return true;
}

// The server's ISO output of a timestamptz ("2000-01-01 00:00:04.5+00",
// offsets to the second, " BC" years) as seconds and nanoseconds since 1970.
bool parseTimestamptz(const char* s, size_t n, int64_t* sec, int64_t* nsec) {
  const char* p = s;
  const char* end = s + n;
  // The suffix is cut off first, so that the offset parsed last must end exactly at end.
  bool bc = n > 3 && std::memcmp(end - 3, " BC", 3) == 0;
  if (bc) end -= 3;
  int64_t year, month, day, hour, minute, second;
  if (!digits(p, end, 4, 9, &year) || !expect(p, end, '-') || !digits(p, end, 2, 2, &month) ||
      !expect(p, end, '-') || !digits(p, end, 2, 2, &day) || !expect(p, end, ' ') ||
      !digits(p, end, 2, 2, &hour) || !expect(p, end, ':') || !digits(p, end, 2, 2, &minute) ||
      !expect(p, end, ':') || !digits(p, end, 2, 2, &second)) {
    return false;
  }
  int64_t frac = 0;
  if (p < end && *p == '.') {
    ++p;
    const char* f = p;
    if (!digits(p, end, 1, 9, &frac)) return false;
    // Scales the fraction to nanoseconds by the number of digits read: ".5" gives 5 and eight
    // multiplications, so 500000000; nine digits need none.
    for (auto k = p - f; k < 9; ++k) frac *= 10;
  }
  if (p == end || (*p != '+' && *p != '-')) return false;
  // The sign covers the whole offset, not only its hours: "-03:30" gives sign -1 with oh 3 and om
  // 30.
  int64_t sign = *p++ == '-' ? -1 : 1;
  int64_t oh = 0, om = 0, os = 0;
  if (!digits(p, end, 2, 2, &oh)) return false;
  // Minutes and seconds are optional, but a remainder must begin with a colon and have two digits;
  // anything left after the seconds is refused.
  if (p < end && (!expect(p, end, ':') || !digits(p, end, 2, 2, &om))) return false;
  if (p < end && (!expect(p, end, ':') || !digits(p, end, 2, 2, &os))) return false;
  if (p != end) return false;
  // Chrono's years count through zero, so 1 BC becomes 0 and 44 BC becomes -43.
  if (bc) year = 1 - year;
  using namespace std::chrono;
  year_month_day ymd{std::chrono::year(static_cast<int>(year)), std::chrono::month(static_cast<unsigned>(month)),
                     std::chrono::day(static_cast<unsigned>(day))};
  // So far only digit counts have been checked; this refuses impossible dates such as 30 February
  // before they are turned into days.
  if (!ymd.ok() || hour > 24 || minute > 59 || second > 60) return false;
  // For "2000-01-01 00:00:04.5+00" this is 10957 days, so sec is 946684804 and nsec 500000000.
  // With "+02" the offset is subtracted and sec is 7200 less. Before 1970 nsec still counts
  // forward: half a second before the epoch is sec -1, nsec 500000000.
  int64_t days = sys_days(ymd).time_since_epoch().count();
  *sec = days * 86400 + hour * 3600 + minute * 60 + second - sign * (oh * 3600 + om * 60 + os);
  *nsec = frac;
  return true;
}

// In COPY's text format a raw tab ends a column and a raw newline ends a row. The backslash is
// doubled because it starts an escape: the two characters \N, sent as they are, would be read as a
// null.
void appendEscaped(std::string* out, const std::string& s) {
  for (char ch : s) {
    switch (ch) {
      case '\t': out->append("\\t"); break;
      case '\n': out->append("\\n"); break;
      case '\r': out->append("\\r"); break;
      case '\\': out->append("\\\\"); break;
      default: out->push_back(ch);
    }
  }
}

}  // namespace

bool LibpqWarmUp() { return conn(nullptr) != nullptr; }

void LibpqSelect1Simple(benchmark::State& state) {
  PGconn* c = conn(&state);
  if (c == nullptr) return;
  for (auto _ : state) {
    PGresult* r = PQexec(c, kSelect1);
    int64_t v = 0;
    // The order matters: the value is only fetched once the result is known to hold one row.
    if (!tuplesOk(state, r) || PQntuples(r) != 1 || !toInt64(PQgetvalue(r, 0, 0), &v) || v != 1) {
      // Keeps the server's message when tuplesOk has already set one.
      if (!state.error_occurred()) state.SkipWithError("SELECT 1 gave no 1");
      PQclear(r);
      break;
    }
    PQclear(r);
  }
}

void LibpqSelect1Prepared(benchmark::State& state) {
  PGconn* c = conn(&state);
  if (c == nullptr) return;
  // Prepared before the loop, so the timed part holds only executions.
  PGresult* p = PQprepare(c, "pqbench_select1", kSelect1, 0, nullptr);
  bool ok = PQresultStatus(p) == PGRES_COMMAND_OK;
  if (!ok) state.SkipWithError(PQresultErrorMessage(p));
  PQclear(p);
  if (!ok) return;
  for (auto _ : state) {
    PGresult* r = PQexecPrepared(c, "pqbench_select1", 0, nullptr, nullptr, nullptr, /*resultFormat=*/0);
    int64_t v = 0;
    if (!tuplesOk(state, r) || PQntuples(r) != 1 || !toInt64(PQgetvalue(r, 0, 0), &v) || v != 1) {
      if (!state.error_occurred()) state.SkipWithError("SELECT 1 gave no 1");
      PQclear(r);
      break;
    }
    PQclear(r);
  }
  // The connection outlives this function, so the name has to be freed for the next call's
  // PQprepare to succeed.
  command(state, c, "DEALLOCATE pqbench_select1");
}

void LibpqSelectParam(benchmark::State& state) {
  PGconn* c = conn(&state);
  if (c == nullptr) return;
  int64_t arg = 1;
  for (auto _ : state) {
    // The argument goes out as text, as ours sends it.
    char buf[24];
    *std::to_chars(buf, buf + sizeof buf - 1, arg).ptr = '\0';
    // No parameter types, lengths or formats are passed below: the type comes from the statement's
    // cast, and the value is sent as zero-terminated text, which is why buf was terminated by
    // hand.
    const char* values[1] = {buf};
    PGresult* r = PQexecParams(c, kSelectParam, 1, nullptr, values, nullptr, nullptr, 0);
    int64_t v = 0;
    if (!tuplesOk(state, r) || PQntuples(r) != 1 || !toInt64(PQgetvalue(r, 0, 0), &v) || v != arg) {
      if (!state.error_occurred()) state.SkipWithError("SELECT $1 gave another value");
      PQclear(r);
      break;
    }
    PQclear(r);
  }
}

void LibpqReadInt8(benchmark::State& state) {
  PGconn* c = conn(&state);
  if (c == nullptr) return;
  const std::string sql = ReadInt8Sql(RowCount());
  for (auto _ : state) {
    PGresult* r = PQexec(c, sql.c_str());
    if (!tuplesOk(state, r)) {
      PQclear(r);
      break;
    }
    int64_t rows = PQntuples(r), sum = 0;
    for (int i = 0; i < rows; ++i) {
      int64_t v;
      if (PQgetisnull(r, i, 0) || !toInt64(PQgetvalue(r, i, 0), &v)) {
        state.SkipWithError("bad int8 text");
        break;
      }
      sum += v;
    }
    PQclear(r);
    if (auto e = CheckInt8(rows, sum); !e.empty()) {
      // A bad value leaves the sum short, so this check can fail as well; the first error is the
      // one kept.
      if (!state.error_occurred()) state.SkipWithError(e.c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * RowCount());
}

void LibpqReadText(benchmark::State& state) {
  PGconn* c = conn(&state);
  if (c == nullptr) return;
  const std::string sql = ReadTextSql(RowCount());
  // Declared outside the loops so that its storage is reused from row to row.
  std::string v;
  for (auto _ : state) {
    PGresult* r = PQexec(c, sql.c_str());
    if (!tuplesOk(state, r)) {
      PQclear(r);
      break;
    }
    int64_t rows = PQntuples(r), total = 0;
    for (int i = 0; i < rows; ++i) {
      v.assign(PQgetvalue(r, i, 0), static_cast<size_t>(PQgetlength(r, i, 0)));
      total += static_cast<int64_t>(v.size());
    }
    PQclear(r);
    if (auto e = CheckText(rows, total); !e.empty()) {
      state.SkipWithError(e.c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * RowCount());
}

void LibpqReadTimestamptz(benchmark::State& state) {
  PGconn* c = conn(&state);
  if (c == nullptr) return;
  const std::string sql = ReadTimestamptzSql(RowCount());
  for (auto _ : state) {
    PGresult* r = PQexec(c, sql.c_str());
    if (!tuplesOk(state, r)) {
      PQclear(r);
      break;
    }
    // Each row overwrites sec and nsec, so every value is parsed but only the last one is compared
    // with the expected instant.
    int64_t rows = PQntuples(r), sec = 0, nsec = 0;
    for (int i = 0; i < rows; ++i) {
      if (!parseTimestamptz(PQgetvalue(r, i, 0), static_cast<size_t>(PQgetlength(r, i, 0)), &sec, &nsec)) {
        // The text belongs to r, which is therefore cleared only after this loop.
        state.SkipWithError((std::string("bad timestamptz text ") + PQgetvalue(r, i, 0)).c_str());
        break;
      }
    }
    PQclear(r);
    if (auto e = CheckTimestamptz(rows, sec, nsec); !e.empty()) {
      if (!state.error_occurred()) state.SkipWithError(e.c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * RowCount());
}

// Each iteration empties the table untimed, then times a whole transaction: BEGIN, COPY, n rows,
// the end of the copy and COMMIT.
void LibpqCopyIn(benchmark::State& state) {
  PGconn* c = conn(&state);
  if (c == nullptr) return;
  if (!command(state, c, CreateCopyTableSql(kCopyTableLibpq))) return;
  const std::string copy = CopySql(kCopyTableLibpq);
  const auto& texts = CopyTexts();
  const int64_t n = RowCount();
  std::string line;
  for (auto _ : state) {
    state.PauseTiming();
    bool ok = command(state, c, std::string("TRUNCATE ") + kCopyTableLibpq);
    state.ResumeTiming();
    if (!ok || !command(state, c, "BEGIN")) break;
    PGresult* r = PQexec(c, copy.c_str());
    // This status means the connection is now in copy mode and takes row data until PQputCopyEnd.
    ok = PQresultStatus(r) == PGRES_COPY_IN;
    if (!ok) state.SkipWithError(PQresultErrorMessage(r));
    PQclear(r);
    if (!ok) break;
    for (int64_t i = 1; i <= n && ok; ++i) {
      line.clear();
      char buf[24];
      line.append(buf, std::to_chars(buf, buf + sizeof buf, i).ptr);
      line.push_back('\t');
      // Row numbers start at 1, so row 1 takes texts[1] and texts[0] first comes up at row
      // texts.size(). The list must not be empty.
      appendEscaped(&line, texts[static_cast<size_t>(i) % texts.size()]);
      line.push_back('\n');
      // One call per row, as libpq's users write it; libpq gathers the
      // rows into its own buffer.
      ok = PQputCopyData(c, line.data(), static_cast<int>(line.size())) == 1;
    }
    // The null message ends the copy normally; a text there would make the server fail it.
    if (!ok || PQputCopyEnd(c, nullptr) != 1) {
      state.SkipWithError(PQerrorMessage(c));
      break;
    }
    r = PQgetResult(c);
    // The server's own row count is compared with n, so lost rows count as a failure even when the
    // command succeeded.
    ok = PQresultStatus(r) == PGRES_COMMAND_OK && std::strtoll(PQcmdTuples(r), nullptr, 10) == n;
    if (!ok) state.SkipWithError((std::string("COPY: ") + PQresultErrorMessage(r)).c_str());
    PQclear(r);
    while ((r = PQgetResult(c)) != nullptr) PQclear(r);
    if (!ok || !command(state, c, "COMMIT")) break;
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// Each iteration times a full connect, with its authentication, and the close as well.
void LibpqConnectScram(benchmark::State& state) {
  if (ScramDsn().empty()) {
    state.SkipWithError("no SCRAM role in the fixture's environment");
    return;
  }
  for (auto _ : state) {
    PGconn* c = PQconnectdb(ScramDsn().c_str());
    const bool ok = PQstatus(c) == CONNECTION_OK;
    if (!ok) state.SkipWithError((std::string("libpq connect: ") + PQerrorMessage(c)).c_str());
    PQfinish(c);
    if (!ok) break;
  }
}

namespace {

// A round trip's checks, shared by both statements.
bool selectOneResult(PGresult* r) {
  // Takes over r and clears it on every path. A null result is fine too: libpq reports it as a
  // fatal error and PQclear ignores it.
  int64_t v = 0;
  bool ok = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1 && toInt64(PQgetvalue(r, 0, 0), &v) && v == 1;
  PQclear(r);
  return ok;
}

// Owns the connection it is given and closes it on destruction. Prepared statements belong to a
// connection, so the name used here does not clash with the same name on the shared one.
class Session : public LibpqSession {
 public:
  explicit Session(PGconn* c) : c_(c) {}
  ~Session() override { PQfinish(c_); }
  bool Select1() override { return selectOneResult(PQexec(c_, kSelect1)); }
  bool Select1Prepared() override {
    if (!prepared_) {
      PGresult* p = PQprepare(c_, "pqbench_select1", kSelect1, 0, nullptr);
      // Set only on success, so a failed prepare is tried again on the next call. The first
      // successful call costs one round trip more than the later ones.
      prepared_ = PQresultStatus(p) == PGRES_COMMAND_OK;
      PQclear(p);
      if (!prepared_) return false;
    }
    return selectOneResult(PQexecPrepared(c_, "pqbench_select1", 0, nullptr, nullptr, nullptr, /*resultFormat=*/0));
  }

 private:
  PGconn* c_;
  bool prepared_ = false;
};

}  // namespace

// With no benchmark state to skip, a missing fixture and a failed connect both come back as null,
// without a message.
std::unique_ptr<LibpqSession> LibpqSession::Open() {
  if (FixtureDsn().empty()) return nullptr;
  PGconn* c = PQconnectdb(FixtureDsn().c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    PQfinish(c);
    return nullptr;
  }
  return std::make_unique<Session>(c);
}

}  // namespace pqbench
