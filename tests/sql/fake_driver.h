// fake_driver.h: a scripted in-memory driver for tests of the SQL layer and of
// the handles built on it. No server, no I/O.
//
// Results are scripted by statement text; every driver call is logged per
// connection ("c1: QUERY select 1"), so tests can see what ran where, and the
// fake checks the layer's promises: one user per connection, rows closed before
// their connection, nothing used after close.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/format.h"
#include "sql/driver.h"

namespace sqltest {

// Plays the database side for the SQL layer: a driver opens connections, and these hand out
// statements, transactions and rows that keep a raw pointer back to their connection. Through it
// they reach one shared state with the scripts, the log, the counters and the faults. Direct calls
// and prepared statements end in the same two helpers, which look up the script by its exact text
// and answer with its error, its rows or its affected count. Broken promises are recorded, not
// thrown, so a test has to look at the faults itself. Rows and statements must be closed and
// destroyed before their connection.
struct FakeResultSet {
  std::vector<std::string> columns;
  std::vector<std::vector<sql::Value>> rows;
  // An error returned by Next after the rows (a server error mid-result).
  std::optional<core::Error> error_after;
};

// A default script succeeds, and a text without a script gets one: an exec then affects 0 rows,
// and a query gives one empty set.
struct FakeScript {
  std::vector<FakeResultSet> sets;           // for queries
  std::optional<core::Error> error;          // the call fails at once
  int64_t affected = 0;                      // for execs
  int num_input = -2;                        // -2: count the '$' in the text
};

// The methods lock mu themselves and std::mutex is not recursive, so calling one with mu held
// would deadlock.
struct FakeState {
  std::mutex mu;
  std::map<std::string, FakeScript> scripts;
  std::vector<std::string> log;
  // opens and next_id rise together and only when an open succeeds, so connections are named c1,
  // c2 and so on without gaps.
  int64_t opens = 0, closes = 0, next_id = 1;
  int64_t ping_bad = 0;           // the next n pings answer ErrBadConn
  int64_t open_fail = 0;          // the next n opens fail
  int64_t reset_bad = 0;          // the next n ResetSession calls answer ErrBadConn
  std::vector<std::string> faults;  // broken promises of the layer
  std::string refuse_dsn;         // CheckDataSource refuses this text

  void Log(std::string s) {
    std::lock_guard lk(mu);
    log.push_back(std::move(s));
  }
  void Fault(std::string s) {
    std::lock_guard lk(mu);
    faults.push_back(std::move(s));
  }
  // Returns a copy, so a test can walk it without the lock while other threads go on logging.
  std::vector<std::string> Log() {
    std::lock_guard lk(mu);
    return log;
  }
  void Script(const std::string& q, FakeScript s) {
    std::lock_guard lk(mu);
    scripts[q] = std::move(s);
  }
  // Hands out a copy: query moves the sets out of it, and the stored script stays whole for the
  // next run of the same text.
  FakeScript Find(std::string_view q) {
    std::lock_guard lk(mu);
    auto it = scripts.find(std::string(q));
    if (it != scripts.end()) return it->second;
    return FakeScript{};
  }
};

class FakeConn;

class FakeRows : public sql::DriverRows {
 public:
  FakeRows(FakeConn* c, std::vector<FakeResultSet> sets);
  ~FakeRows() override;
  // Needs at least one set. query sees to that by adding an empty one when the script has none.
  std::vector<std::string> Columns() const override { return sets_[set_].columns; }
  core::Result<bool> Next(std::span<sql::Value> dest) override;
  core::Status Close() override;
  bool HasNextResultSet() const override { return at_end_ && set_ + 1 < sets_.size(); }
  // Moves on only after Next has reported the end of the current set. To skip unread rows, a
  // caller must first call Next until it stops returning true.
  core::Result<bool> NextResultSet() override {
    if (!HasNextResultSet()) return false;
    ++set_;
    row_ = 0;
    at_end_ = false;
    return true;
  }
  std::string ColumnTypeDatabaseTypeName(size_t i) const override {
    return "T" + std::to_string(i);
  }
  sql::ScanType ColumnTypeScanType(size_t) const override { return sql::ScanType::kText; }

 private:
  FakeConn* c_;
  std::vector<FakeResultSet> sets_;
  size_t set_ = 0, row_ = 0;
  bool at_end_ = false, closed_ = false, errored_ = false;
};

class FakeStmt : public sql::DriverStmt {
 public:
  // n is settled at Prepare. Exec and Query look the script up again on each run, so a script
  // changed later alters their answers but not the argument count.
  FakeStmt(FakeConn* c, std::string q, int n) : c_(c), q_(std::move(q)), n_(n) {}
  ~FakeStmt() override;
  core::Status Close() override;
  int NumInput() const override { return n_; }
  core::Result<sql::ExecResult> Exec(std::span<const sql::Value> args) override;
  core::Result<std::unique_ptr<sql::DriverRows>> Query(std::span<const sql::Value> args) override;

 private:
  FakeConn* c_;
  std::string q_;
  int n_;
  bool closed_ = false;
};

class FakeTx : public sql::DriverTx {
 public:
  explicit FakeTx(FakeConn* c) : c_(c) {}
  core::Status Commit() override;
  core::Status Rollback() override;

 private:
  FakeConn* c_;
};

class FakeConn : public sql::DriverConn {
 public:
  FakeConn(std::shared_ptr<FakeState> st, int64_t id) : st_(std::move(st)), id_(id) {}
  ~FakeConn() override {
    if (!closed_) st_->Fault(core::Sprintf("c%d destroyed without Close", id_));
    if (open_objects_ != 0) st_->Fault(core::Sprintf("c%d destroyed with open objects", id_));
  }

  // exchange sets the mark and reads the old one in a single step, so two threads entering
  // together cannot both find it clear. It does not wait: the second user is recorded and goes on.
  void Enter(std::string_view what) {
    if (busy_.exchange(true)) st_->Fault(core::Sprintf("c%d used by two users: %s", id_, what));
    if (closed_) st_->Fault(core::Sprintf("c%d used after Close: %s", id_, what));
  }
  void Leave() { busy_.store(false); }
  void Log(std::string s) { st_->Log(core::Sprintf("c%d: %s", id_, s)); }
  // Puts a space before each kind, so the result joins straight onto the statement: "EXEC q null
  // int64", or just "EXEC q" without arguments. Values are not logged.
  std::string Args(std::span<const sql::Value> args) {
    std::string out;
    for (const auto& a : args) {
      out += ' ';
      out += sql::KindName(a);
    }
    return out;
  }

  core::Result<std::unique_ptr<sql::DriverStmt>> Prepare(std::string_view q) override {
    Guard g(this, "PREPARE");
    // Tested before logging, so a call on a dead connection leaves no line and tests that count
    // lines see only statements that got through.
    if (bad_) return sql::ErrBadConn();
    Log(core::Sprintf("PREPARE %s", q));
    auto s = st_->Find(q);
    if (s.error) return *s.error;
    int n = s.num_input;
    // Counts every '$', not distinct parameters: "select $1, $2" gives 2, and so would $1 used
    // twice. A scripted -1 passes through unchanged.
    if (n == -2) n = static_cast<int>(std::count(q.begin(), q.end(), '$'));
    ++open_objects_;
    return std::unique_ptr<sql::DriverStmt>(new FakeStmt(this, std::string(q), n));
  }
  // Rows must be closed by now, but statements may stay open until the destructor checks them. The
  // lock comes last because Fault and Log take the same mutex.
  core::Status Close() override {
    if (closed_) st_->Fault(core::Sprintf("c%d closed twice", id_));
    if (rows_open_ != 0) st_->Fault(core::Sprintf("c%d closed with rows open", id_));
    closed_ = true;
    Log("CLOSE");
    std::lock_guard lk(st_->mu);
    ++st_->closes;
    return core::Ok();
  }
  core::Result<std::unique_ptr<sql::DriverTx>> BeginTx(const core::Context&,
                                                       sql::TxOptions o) override {
    Guard g(this, "BEGIN");
    if (bad_) return sql::ErrBadConn();
    // Refused before the log line and without setting bad_, so the connection stays usable.
    if (o.isolation == sql::IsolationLevel::kSnapshot) {
      return core::Error("fake: isolation level not supported: 5");
    }
    Log(core::Sprintf("BEGIN iso=%d ro=%t", static_cast<int>(o.isolation), o.read_only));
    in_tx_ = true;
    return std::unique_ptr<sql::DriverTx>(new FakeTx(this));
  }
  core::Result<std::unique_ptr<sql::DriverRows>> Query(const core::Context&, std::string_view q,
                                                       std::span<const sql::Value> args) override {
    Guard g(this, "QUERY");
    return query(q, args);
  }
  core::Result<sql::ExecResult> Exec(const core::Context&, std::string_view q,
                                     std::span<const sql::Value> args) override {
    Guard g(this, "EXEC");
    return exec(q, args);
  }
  core::Status Ping(const core::Context&) override {
    Guard g(this, "PING");
    // Logged before the outcome is known, so failed pings count too.
    Log("PING");
    {
      std::lock_guard lk(st_->mu);
      // Each failing ping uses up one count and kills its connection for good, so ping_bad = 3 can
      // fail three connections in turn.
      if (st_->ping_bad > 0) {
        --st_->ping_bad;
        bad_ = true;
      }
    }
    if (bad_) return sql::ErrBadConn();
    return core::Ok();
  }
  // Takes no busy mark and writes no log line, so tests see its effect only through the connection
  // that replaces a dead one.
  core::Status ResetSession(const core::Context&) override {
    std::lock_guard lk(st_->mu);
    if (st_->reset_bad > 0) {
      --st_->reset_bad;
      bad_ = true;
      return sql::ErrBadConn();
    }
    return core::Ok();
  }
  // bad_ is set in several places and cleared in none, so once this is false it stays false.
  bool IsValid() const override { return !bad_; }

  // query and exec take no Guard because their callers already hold one. A second Guard here would
  // find the mark set and report two users.
  core::Result<std::unique_ptr<sql::DriverRows>> query(std::string_view q,
                                                       std::span<const sql::Value> args) {
    if (bad_) return sql::ErrBadConn();
    if (rows_open_ != 0) st_->Fault(core::Sprintf("c%d: query while rows open", id_));
    Log(core::Sprintf("QUERY %s%s", q, Args(args)));
    auto s = st_->Find(q);
    if (s.error) {
      // Only ErrBadConn kills the connection. After any other scripted error, such as a missing
      // relation, it can run the next statement.
      if (s.error->Is(sql::ErrBadConn())) bad_ = true;
      return *s.error;
    }
    if (s.sets.empty()) s.sets.push_back(FakeResultSet{{"?column?"}, {}, std::nullopt});
    return std::unique_ptr<sql::DriverRows>(new FakeRows(this, std::move(s.sets)));
  }
  core::Result<sql::ExecResult> exec(std::string_view q, std::span<const sql::Value> args) {
    if (bad_) return sql::ErrBadConn();
    if (rows_open_ != 0) st_->Fault(core::Sprintf("c%d: exec while rows open", id_));
    Log(core::Sprintf("EXEC %s%s", q, Args(args)));
    auto s = st_->Find(q);
    if (s.error) {
      if (s.error->Is(sql::ErrBadConn())) bad_ = true;
      return *s.error;
    }
    return sql::ExecResult::Affected(s.affected);
  }

  // Bound to the scope, so the early returns release the mark as well.
  struct Guard {
    Guard(FakeConn* c, std::string_view what) : c(c) { c->Enter(what); }
    ~Guard() { c->Leave(); }
    FakeConn* c;
  };

  std::shared_ptr<FakeState> st_;
  int64_t id_;
  bool bad_ = false, closed_ = false, in_tx_ = false;
  // rows_open_ rises in the FakeRows constructor and falls in its Close. open_objects_ does the
  // same for statements between Prepare and their Close, and does not count rows or transactions.
  int64_t rows_open_ = 0, open_objects_ = 0;
  std::atomic<bool> busy_{false};
};

inline FakeRows::FakeRows(FakeConn* c, std::vector<FakeResultSet> sets)
    : c_(c), sets_(std::move(sets)) {
  ++c_->rows_open_;
}
// Only Close lowers the count and logs, so rows dropped without it also make the next statement on
// this connection record a fault.
inline FakeRows::~FakeRows() {
  if (!closed_) c_->st_->Fault("rows destroyed without Close");
}
inline core::Result<bool> FakeRows::Next(std::span<sql::Value> dest) {
  FakeConn::Guard g(c_, "NEXT");
  if (closed_) c_->st_->Fault("Next after Close");
  if (at_end_) {
    // Asking again at the end is harmless after the last set. With a further set waiting, the
    // caller should have moved to it, so that is a fault.
    if (set_ + 1 < sets_.size()) c_->st_->Fault("Next after the end of a set");
    return false;
  }
  const auto& s = sets_[set_];
  if (row_ < s.rows.size()) {
    const auto& r = s.rows[row_++];
    // Copies only as many values as both sides have. Surplus places in dest keep what they held.
    for (size_t i = 0; i < dest.size() && i < r.size(); ++i) dest[i] = r[i];
    return true;
  }
  // Comes after the rows: a single set with one row gives true, then the error, then false.
  if (s.error_after && !errored_) {
    errored_ = true;
    at_end_ = true;
    if (s.error_after->Is(sql::ErrBadConn())) c_->bad_ = true;
    return *s.error_after;
  }
  at_end_ = true;
  return false;
}
inline core::Status FakeRows::Close() {
  // A repeated Close is allowed and does nothing, so the count falls once and the log holds one
  // "ROWS CLOSE" per object.
  if (closed_) return core::Ok();
  closed_ = true;
  --c_->rows_open_;
  c_->Log(core::Sprintf("ROWS CLOSE"));
  return core::Ok();
}

inline FakeStmt::~FakeStmt() {
  if (!closed_) c_->st_->Fault("stmt destroyed without Close");
}
inline core::Status FakeStmt::Close() {
  if (closed_) return core::Ok();
  closed_ = true;
  --c_->open_objects_;
  c_->Log(core::Sprintf("STMT CLOSE %s", q_));
  return core::Ok();
}
inline core::Result<sql::ExecResult> FakeStmt::Exec(std::span<const sql::Value> args) {
  FakeConn::Guard g(c_, "STMT EXEC");
  // Records the misuse and still runs the statement, so the test sees the fault beside the normal
  // log line.
  if (closed_) c_->st_->Fault("stmt used after Close");
  return c_->exec(q_, args);
}
inline core::Result<std::unique_ptr<sql::DriverRows>> FakeStmt::Query(
    std::span<const sql::Value> args) {
  FakeConn::Guard g(c_, "STMT QUERY");
  if (closed_) c_->st_->Fault("stmt used after Close");
  return c_->query(q_, args);
}

inline core::Status FakeTx::Commit() {
  FakeConn::Guard g(c_, "COMMIT");
  if (c_->rows_open_ != 0) c_->st_->Fault("commit with rows open");
  c_->Log("COMMIT");
  c_->in_tx_ = false;
  // COMMIT is logged even on a dead connection, and the caller then gets ErrBadConn. Rollback
  // works the same way.
  return c_->bad_ ? core::Status(sql::ErrBadConn()) : core::Ok();
}
inline core::Status FakeTx::Rollback() {
  FakeConn::Guard g(c_, "ROLLBACK");
  if (c_->rows_open_ != 0) c_->st_->Fault("rollback with rows open");
  c_->Log("ROLLBACK");
  c_->in_tx_ = false;
  return c_->bad_ ? core::Status(sql::ErrBadConn()) : core::Ok();
}

class FakeDriver : public sql::Driver {
 public:
  explicit FakeDriver(std::shared_ptr<FakeState> st) : st_(std::move(st)) {}
  core::Result<std::unique_ptr<sql::DriverConn>> Open(std::string_view dsn) override {
    int64_t id = 0;
    {
      std::lock_guard lk(st_->mu);
      // A refused open uses up one count and takes no id, and it leaves no log line.
      if (st_->open_fail > 0) {
        --st_->open_fail;
        return core::Error("fake: connection refused");
      }
      id = st_->next_id++;
      ++st_->opens;
    }
    // Outside the block above because Log locks mu again.
    st_->Log(core::Sprintf("c%d: OPEN %s", id, dsn));
    return std::unique_ptr<sql::DriverConn>(new FakeConn(st_, id));
  }
  core::Status CheckDataSource(std::string_view dsn) override {
    std::lock_guard lk(st_->mu);
    if (!st_->refuse_dsn.empty() && dsn == st_->refuse_dsn) {
      return core::Error("fake: bad data source");
    }
    return core::Ok();
  }

 private:
  std::shared_ptr<FakeState> st_;
};

// Registers a fresh fake driver under a unique name; returns that name.
inline std::string RegisterFake(const std::shared_ptr<FakeState>& st) {
  // One counter serves the whole program, since the function is inline. fetch_add returns the old
  // value, so the names run fake0, fake1 and so on, and none comes twice, even from several
  // threads.
  static std::atomic<int> n{0};
  std::string name = core::Sprintf("fake%d", n.fetch_add(1));
  (void)sql::Register(name, std::make_shared<FakeDriver>(st));
  return name;
}

}  // namespace sqltest
