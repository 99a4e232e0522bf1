// pgbouncer.cc: SHOW POOLS, SHOW STATS and SHOW CONFIG on the PgBouncer
// console, read by column name, and the two pollers' ticks.
#include "agents/ri-rizar-oreruru/pgbouncer/pgbouncer.h"

#include <charconv>
#include <cmath>

#include "agents/common/errlogger.h"
#include "core/format.h"
#include "log/log.h"
#include "sql/null.h"

namespace agents::ri_rizar_oreruru::pgbouncer {

const std::vector<std::string>& PoolsLayout12() {
  static const auto* v = new std::vector<std::string>{
      "database", "user",      "cl_active", "cl_waiting", "sv_active",  "sv_idle",
      "sv_used",  "sv_tested", "sv_login",  "maxwait",    "maxwait_us", "pool_mode"};
  return *v;
}
const std::vector<std::string>& StatsLayout9() {
  static const auto* v = new std::vector<std::string>{
      "database", "total_requests", "total_received", "total_sent", "total_query_time",
      "avg_req",  "avg_recv",       "avg_sent",       "avg_query"};
  return *v;
}
const std::vector<std::string>& StatsLayout15() {
  static const auto* v = new std::vector<std::string>{
      "database",        "total_xact_count", "total_query_count", "total_received",
      "total_sent",      "total_xact_time",  "total_query_time",  "total_wait_time",
      "avg_xact_count",  "avg_query_count",  "avg_recv",          "avg_sent",
      "avg_xact_time",   "avg_query_time",   "avg_wait_time"};
  return *v;
}

const core::Error& ErrConsoleUnasked() {
  static const auto* e = new core::Error(core::Error::Sentinel("the console could not be asked"));
  return *e;
}

namespace {

std::string listText(const std::vector<std::string>& cols) {
  std::string s = "[";
  for (size_t i = 0; i < cols.size(); ++i) {
    if (i > 0) s += ' ';
    s += cols[i];
  }
  return s + "]";
}

int find(const std::vector<std::string>& cols, std::string_view name) {
  for (size_t i = 0; i < cols.size(); ++i) {
    if (cols[i] == name) return static_cast<int>(i);
  }
  return -1;
}

// The column names of a console command's answer (the answer is discarded).
// A command that could not be asked is ErrConsoleUnasked.
core::Result<std::vector<std::string>> columnsOf(sqlgate::DB& console, std::string_view command) {
  auto rows = console.Query(command);
  if (!rows) {
    return ErrConsoleUnasked().WrapAs(core::Sprintf("%q query failed: %s", command, rows.error().text()));
  }
  auto cols = rows->Columns();
  (void)rows->Close();
  if (!cols) {
    return ErrConsoleUnasked().WrapAs(core::Sprintf("%q query failed: %s", command, cols.error().text()));
  }
  if (cols->empty()) return core::Error(core::Sprintf("%q resulted in zero columns", command));
  return *cols;
}

// Why a result that lacks a needed column does not fit the layout: the first
// place its names differ, or too many columns; none when the result is a
// shorter run of the layout's first names.
std::optional<core::Error> layoutError(std::string_view command,
                                       const std::vector<std::string>& cols,
                                       const std::vector<std::string>& layout) {
  for (size_t i = 0; i < cols.size() && i < layout.size(); ++i) {
    if (cols[i] != layout[i]) {
      return core::Error(core::Sprintf("%q unexpected column %d: %v", command, i, listText(cols)));
    }
  }
  if (cols.size() > layout.size()) {
    return core::Error(core::Sprintf("%q resulted in %d>%d columns: %v", command, cols.size(),
                                     layout.size(), listText(cols)));
  }
  return std::nullopt;
}

// Each column's text, NULL apart; the reader takes the ones it needs.
class RowScanner {
 public:
  explicit RowScanner(size_t n) : values_(n) {
    for (auto& v : values_) dest_.emplace_back(&v);
  }
  core::Status Scan(sqlgate::Rows& rows) { return rows.ScanInto(dest_); }
  // The number in column i; an error for NULL or anything but an optional
  // sign and digits with an optional fraction. The reader would also take
  // "nan" and "inf", which would poison every sum they join: they are errors.
  core::Result<double> Number(int i, std::string_view name) const {
    const auto& v = values_[static_cast<size_t>(i)];
    if (!v.Valid) return core::Error(core::Sprintf("column %s is NULL", name));
    double d = 0;
    auto [p, ec] = std::from_chars(v.String.data(), v.String.data() + v.String.size(), d,
                                   std::chars_format::fixed);
    if (ec != std::errc() || p != v.String.data() + v.String.size() || !std::isfinite(d)) {
      return core::Error(core::Sprintf("column %s: not a number: %q", name, v.String));
    }
    return d;
  }
  const sql::NullString& Text(int i) const { return values_[static_cast<size_t>(i)]; }

 private:
  std::vector<sql::NullString> values_;
  std::vector<sql::Dest> dest_;
};

// One row's numbers: v[i] from the column at index[i] (none when it is
// negative: v[i] keeps its value), named by name_of(i) in errors. False, with
// the error kept, at the first value that is not a number.
template <typename NameOf>
bool readNumbers(const RowScanner& row, const std::vector<int>& index, size_t n, NameOf name_of, double* v,
                 std::vector<core::Error>* row_errors) {
  for (size_t i = 0; i < n; ++i) {
    if (index[i] < 0) continue;
    auto got = row.Number(index[i], name_of(i));
    if (!got) {
      row_errors->push_back(got.error());
      return false;
    }
    v[i] = *got;
  }
  return true;
}

// What the pool reader needs, in PoolTotals' order; maxwait_us may be absent.
const std::vector<std::string>& poolColumns() {
  static const auto* v = new std::vector<std::string>{
      "cl_active", "cl_waiting", "sv_active", "sv_idle",   "sv_used",
      "sv_tested", "sv_login",   "maxwait",   "maxwait_us"};
  return *v;
}
constexpr size_t kMaxwaitUs = 8;

}  // namespace

core::Status Settings::Load(sqlgate::DB& console) {
  auto cols = columnsOf(console, "SHOW CONFIG");
  if (!cols) return cols.error();
  int key = find(*cols, "key");
  int value = find(*cols, "value");
  if (key < 0 || value < 0) {
    if (auto e = layoutError("SHOW CONFIG", *cols, {"key", "value", "changeable"})) return *e;
    return core::Error(core::Sprintf("%q has no column key or value: %v", "SHOW CONFIG",
                                     listText(*cols)));
  }
  auto rows = console.Query("SHOW CONFIG");
  if (!rows) return rows.error();
  RowScanner row(cols->size());
  std::map<std::string, std::string> m;
  while (rows->Next()) {
    if (auto st = row.Scan(*rows); !st) return st;
    if (!row.Text(value).Valid) continue;  // a setting without a value
    m[row.Text(key).String] = row.Text(value).String;
  }
  if (auto st = rows->Err(); !st) return st;
  map_ = std::move(m);
  auto it = map_.find("max_client_conn");
  if (it != map_.end()) {
    uint64_t n = 0;
    const std::string& s = it->second;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec == std::errc() && p == s.data() + s.size() && n != 0) client_limit_ = n;
  }
  return core::Ok();
}

core::telemetry::Sample PoolSample(const PoolTotals& t, uint64_t limit, uint64_t host,
                                   core::ts::Ts ts) {
  auto s = core::telemetry::NewSample(host, ts);
  auto add = [&](const char* suffix, double v) { s.Add(std::string(kPoolsPrefix) + suffix, v, 'g'); };
  double cl = t.cl_active + t.cl_waiting;
  add("cl_active.count", t.cl_active);
  add("cl_waiting.count", t.cl_waiting);
  add("cl.count", cl);
  if (limit > 0) {
    double lim = static_cast<double>(limit);
    add("cl_max.count", lim);
    if (lim <= cl) {
      add("cl_ratio.pct", 100);
    } else if (cl > 0) {
      add("cl_ratio.pct", cl / lim * 100);
    }
    if (lim > cl) add("cl_unused.count", lim - cl);
  }
  add("sv_active.count", t.sv_active);
  add("sv_idle.count", t.sv_idle);
  add("sv_used.count", t.sv_used);
  add("sv_tested.count", t.sv_tested);
  add("sv_login.count", t.sv_login);
  add("maxwait.time_us", t.maxwait_us);
  add("rows.count", static_cast<double>(t.rows));
  return s;
}

core::telemetry::Sample StatsSample(const StatsTotals& t, bool query_stand_ins, uint64_t host,
                                    core::ts::Ts ts) {
  auto s = core::telemetry::NewSample(host, ts);
  auto add = [&](const char* suffix, double v, uint8_t type) {
    s.Add(std::string(kStatsPrefix) + suffix, v, type);
  };
  add("total_requests.tput", t.requests, 'd');
  add("total_received.bytes", t.received, 'd');
  add("total_sent.bytes", t.sent, 'd');
  add("total_query_time.time_us", t.query_time, 'd');
  add("rows.count", static_cast<double>(t.rows), 'g');
  if (query_stand_ins) {
    s.Add("host.totals.queries.tput", t.requests, 'd');
    s.Add("host.totals.queries.time_us", t.query_time, 'd');
  }
  return s;
}

namespace {

// Where the pool reader finds its columns in an answer with these names (the
// width last); an error when a needed one is missing.
core::Result<std::vector<int>> poolsIndex(const std::vector<std::string>& cols) {
  std::vector<int> index;
  for (size_t i = 0; i < poolColumns().size(); ++i) {
    int at = find(cols, poolColumns()[i]);
    if (at < 0 && i != kMaxwaitUs) {
      if (auto e = layoutError("SHOW POOLS", cols, PoolsLayout12())) return *e;
      return core::Error(core::Sprintf("SHOW POOLS expected at least 10 columns, but got %d",
                                       cols.size()));
    }
    index.push_back(at);
  }
  index.push_back(static_cast<int>(cols.size()));
  return index;
}

core::Result<std::vector<int>> statsIndex(const std::vector<std::string>& cols) {
  // Releases before 1.8 count requests; later ones count queries.
  int requests = find(cols, "total_query_count");
  if (requests < 0) requests = find(cols, "total_requests");
  std::vector<int> index = {requests, find(cols, "total_received"), find(cols, "total_sent"),
                            find(cols, "total_query_time"), static_cast<int>(cols.size())};
  for (size_t i = 0; i + 1 < index.size(); ++i) {
    if (index[i] >= 0) continue;
    const auto& layout = cols.size() <= StatsLayout9().size() ? StatsLayout9() : StatsLayout15();
    if (auto e = layoutError("SHOW STATS", cols, layout)) return *e;
    return core::Error(core::Sprintf("SHOW STATS expected 15 columns, but got %d", cols.size()));
  }
  return index;
}

// The positions for this answer: the start's plan while the answer has the
// start's columns. A PgBouncer restarted as another release while the agent
// polls answers with other columns, and the start's plan would then fail
// every row or, at the same width, read the wrong columns for good.
core::Result<std::vector<int>> answerIndex(
    sqlgate::Rows& rows, const std::vector<std::string>& names, const std::vector<int>& index,
    core::Result<std::vector<int>> (*make)(const std::vector<std::string>&)) {
  auto cols = rows.Columns();
  if (cols && *cols == names) return index;
  auto made = cols ? make(*cols) : core::Result<std::vector<int>>(cols.error());
  if (!made) (void)rows.Close();
  return made;
}

}  // namespace

core::Result<PoolsReader> PoolsReader::Prepare(sqlgate::DB& console) {
  auto cols = columnsOf(console, "SHOW POOLS");
  if (!cols) return cols.error();
  auto index = poolsIndex(*cols);
  if (!index) return index.error();
  PoolsReader r;
  r.names_ = std::move(*cols);
  r.index_ = std::move(*index);
  return r;
}

core::Result<PoolTotals> PoolsReader::Read(sqlgate::DB& console,
                                           std::vector<core::Error>* row_errors) const {
  auto rows = console.Query("SHOW POOLS");
  if (!rows) return rows.error();
  auto index = answerIndex(*rows, names_, index_, poolsIndex);
  if (!index) return index.error();
  RowScanner row(static_cast<size_t>(index->back()));
  PoolTotals t;
  while (rows->Next()) {
    if (auto st = row.Scan(*rows); !st) {
      row_errors->push_back(st.error());
      continue;
    }
    double v[9] = {0};
    // maxwait_us of older releases is absent: 0.
    auto name = [](size_t i) -> std::string_view { return poolColumns()[i]; };
    if (!readNumbers(row, *index, poolColumns().size(), name, v, row_errors)) continue;
    ++t.rows;
    t.cl_active += v[0];
    t.cl_waiting += v[1];
    t.sv_active += v[2];
    t.sv_idle += v[3];
    t.sv_used += v[4];
    t.sv_tested += v[5];
    t.sv_login += v[6];
    t.maxwait_us = std::max(t.maxwait_us, v[7] * 1'000'000 + v[8]);
  }
  if (auto st = rows->Err(); !st) row_errors->push_back(st.error());
  return t;
}

core::Result<StatsReader> StatsReader::Prepare(sqlgate::DB& console) {
  auto cols = columnsOf(console, "SHOW STATS");
  if (!cols) return cols.error();
  auto index = statsIndex(*cols);
  if (!index) return index.error();
  StatsReader r;
  r.names_ = std::move(*cols);
  r.index_ = std::move(*index);
  return r;
}

core::Result<StatsTotals> StatsReader::Read(sqlgate::DB& console,
                                            std::vector<core::Error>* row_errors) const {
  static const char* const kNames[] = {"requests", "total_received", "total_sent",
                                       "total_query_time"};
  auto rows = console.Query("SHOW STATS");
  if (!rows) return rows.error();
  auto index = answerIndex(*rows, names_, index_, statsIndex);
  if (!index) return index.error();
  RowScanner row(static_cast<size_t>(index->back()));
  StatsTotals t;
  while (rows->Next()) {
    if (auto st = row.Scan(*rows); !st) {
      row_errors->push_back(st.error());
      continue;
    }
    double v[4] = {0};
    auto name = [](size_t i) -> std::string_view { return kNames[i]; };
    if (!readNumbers(row, *index, 4, name, v, row_errors)) continue;
    ++t.rows;
    t.requests += v[0];
    t.received += v[1];
    t.sent += v[2];
    t.query_time += v[3];
  }
  if (auto st = rows->Err(); !st) row_errors->push_back(st.error());
  return t;
}

namespace {

// The shared end of one tick: observation, check-in, sample.
// Reads one console answer for a tick. A failed read or an answer without rows
// is reported (check-in and error log) and gives nothing, so the poller waits
// for the next tick; row errors of a good answer are left to finishTick.
template <typename Totals, typename Reader>
std::optional<Totals> readTick(const Reader& reader, Env& env, const checkin::StatePtr& state,
                               common::CurrentError& errs, std::vector<core::Error>* row_errors,
                               const char* no_rows_text) {
  auto t = reader.Read(env.console, row_errors);
  if (!t) {
    state->Error(t.error().text());
    errs.Update(t.error());
    return std::nullopt;
  }
  if (t->rows == 0) {
    for (const auto& e : *row_errors) errs.Update(e);
    state->Error(no_rows_text);
    return std::nullopt;
  }
  return std::move(*t);
}

// The poller's start check. A console that could not be asked (a PgBouncer
// restarting or refusing logins while the agent starts) costs this tick,
// with the check-in "Error" and the error logger, and the check runs again
// on the next one: ending here left the poller off for the agent's life once
// the PgBouncer was back. An answer whose columns do not fit switches the
// poller off (false).
template <typename Reader>
bool startReader(std::optional<Reader>& reader, Env& env, const checkin::StatePtr& state,
                 common::CurrentError& errs) {
  if (reader) return true;
  auto r = Reader::Prepare(env.console);
  if (r) {
    reader = std::move(*r);
    return true;
  }
  state->Error(r.error().text());
  if (r.error().Is(ErrConsoleUnasked())) {
    errs.Update(r.error());
    return true;
  }
  logging::Warnln(r.error().text());
  return false;
}

void finishTick(Env& env, const checkin::StatePtr& state, common::CurrentError& errs,
                std::vector<core::Error>& row_errors, double obs_value, core::ts::Ts ts,
                const char* obs_kind, core::telemetry::Sample sample) {
  std::optional<core::Error> spoilt;
  for (const auto& e : row_errors) {
    errs.Update(e);
    spoilt = e;
  }
  if (env.obs && !env.obs->TrySend(faultloop::Observation{obs_value, ts})) {
    logging::Printf("unable to send %s to fault detection channel", obs_kind);
    spoilt = core::Error(core::Sprintf("unable to send %s to fault detection channel", obs_kind));
  }
  if (spoilt) {
    state->Error(spoilt->text());
  } else {
    state->Ok();
  }
  env.metrics.Send(std::move(sample));
}

}  // namespace

void GetPgBouncerPoolStats(Env env, core::Chan<core::WallTime> ticks,
                           const checkin::StatePtr& state, Settings& settings) {
  auto errs = common::ErrLogger("showPools:", core::Duration(0), /*sticky=*/true);
  std::optional<PoolsReader> reader;
  if (!startReader(reader, env, state, errs)) return;
  int64_t tick = 0;
  while (auto now = ticks.Receive()) {
    if (!startReader(reader, env, state, errs)) return;
    if (tick++ % kConfigEveryTicks == 0) {
      if (auto st = settings.Load(env.console); !st) logging::Debugln("SHOW CONFIG:", st.error().text());
    }
    if (!reader) continue;
    core::ts::Ts ts = core::ts::FromTime(*now);
    std::vector<core::Error> row_errors;
    auto t = readTick<PoolTotals>(*reader, env, state, errs, &row_errors, "SHOW POOLS returned no rows");
    if (!t) continue;
    finishTick(env, state, errs, row_errors, t->sv_active, ts, "conc",
               PoolSample(*t, settings.ClientLimit(), env.host_id, ts));
  }
}

void GetPgBouncerCommonStats(Env env, const QueryStandIns& query_stand_ins, core::Chan<core::WallTime> ticks,
                             const checkin::StatePtr& state) {
  auto errs = common::ErrLogger("showStats:", core::Duration(0), /*sticky=*/true);
  std::optional<StatsReader> reader;
  if (!startReader(reader, env, state, errs)) return;
  while (auto now = ticks.Receive()) {
    if (!startReader(reader, env, state, errs)) return;
    if (!reader) continue;
    core::ts::Ts ts = core::ts::FromTime(*now);
    std::vector<core::Error> row_errors;
    auto t = readTick<StatsTotals>(*reader, env, state, errs, &row_errors, "SHOW STATS returned no rows");
    if (!t) continue;
    finishTick(env, state, errs, row_errors, t->requests, ts, "tput",
               StatsSample(*t, query_stand_ins(), env.host_id, ts));
  }
}

void PoolStatsTask(Env env, core::polytick::Ticker ticker, Settings& settings,
                   checkin::Table& checkins) {
  auto st = checkins.Start("getPgBouncerPoolStats");
  checkin::ExitGuard guard(st);
  auto sub = ticker.Subscribe("getPgBouncerPoolStats");
  GetPgBouncerPoolStats(env, sub.C(), st, settings);
  sub.Unsubscribe();
  if (env.obs) env.obs->Close();
}

void CommonStatsTask(Env env, const QueryStandIns& query_stand_ins, core::polytick::Ticker ticker,
                     checkin::Table& checkins) {
  auto st = checkins.Start("getPgBouncerCommonStats");
  checkin::ExitGuard guard(st);
  auto sub = ticker.Subscribe("getPgBouncerCommonStats");
  GetPgBouncerCommonStats(env, query_stand_ins, sub.C(), st);
  sub.Unsubscribe();
  if (env.obs) env.obs->Close();
}

}  // namespace agents::ri_rizar_oreruru::pgbouncer
