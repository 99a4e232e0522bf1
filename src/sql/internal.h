// internal.h: the shared state behind DB, Rows, Stmt and Tx (not for other
// packages).
//
// Ownership: a DBState lives as long as any handle, Rows, Stmt or Tx refers to
// it. A pooled Conn is owned either by the idle list or by exactly one Lease;
// the Lease gives it back (or discards it) when it ends, whatever the path.
// Lock order: TxState::mu before RowsCore::mu before DBState::mu; no driver
// call runs under DBState::mu.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sql/driver.h"

namespace sql {

struct DBState;
struct StmtCore;

// One driver connection of the pool.
struct Conn {
  std::unique_ptr<DriverConn> dc;
  // Unique in the process, never reused: tells a session from the one the
  // pool may have opened in its place (Tx::ConnID).
  uint64_t id = 0;
  // Statements of DB-level Stmts prepared on this connection, by statement id.
  struct Prepared {
    std::weak_ptr<const std::atomic<bool>> closed;  // the Stmt's closed flag
    std::unique_ptr<DriverStmt> ds;
  };
  std::map<uint64_t, Prepared> stmts;
};

// Exclusive use of one pooled connection; gives it back when released or
// destroyed. A bad-connection status handed to Release discards it.
class Lease {
 public:
  Lease() = default;
  Lease(std::shared_ptr<DBState> db, std::unique_ptr<Conn> conn)
      : db_(std::move(db)), conn_(std::move(conn)) {}
  Lease(Lease&&) noexcept = default;
  Lease& operator=(Lease&& o) noexcept {
    if (this != &o) {
      Release(core::Ok());
      db_ = std::move(o.db_);
      conn_ = std::move(o.conn_);
    }
    return *this;
  }
  ~Lease() { Release(core::Ok()); }

  explicit operator bool() const { return conn_ != nullptr; }
  Conn& conn() { return *conn_; }
  DriverConn& dc() { return *conn_->dc; }
  // Gives the connection back; `last` is the outcome of the last driver call
  // on it (a bad-connection error discards it). Idempotent.
  void Release(const core::Status& last);

 private:
  std::shared_ptr<DBState> db_;
  std::unique_ptr<Conn> conn_;
};

struct DBState : std::enable_shared_from_this<DBState> {
  std::shared_ptr<Driver> driver;
  std::string data_source;

  std::mutex mu;
  std::vector<std::unique_ptr<Conn>> idle;  // most recently used last
  int64_t max_idle = 2;
  std::string session_setup;  // run on every new connection (DB::SetSessionSetup)
  int64_t open = 0;     // connections open now (idle and in use)
  bool closed = false;
  std::atomic<uint64_t> next_stmt_id{1};

  enum class Strategy { kCachedOrNew, kAlwaysNew };
  // A connection for one user: an idle one (checked with ResetSession) or a new one.
  core::Result<Lease> Acquire(const core::Context& ctx, Strategy strategy);
  // Requires: conn not in the idle list.
  void Put(std::unique_ptr<Conn> conn, const core::Status& last);
  // Closes the connection's statements, then the connection. No lock held.
  void CloseConn(std::unique_ptr<Conn> conn);
};

// The result set behind a Rows. Either holds its own Lease (a DB or Stmt
// query) or runs on the connection of a Tx (tx set; the Tx closes it when the
// transaction ends).
struct RowsCore {
  std::mutex mu;
  std::unique_ptr<DriverRows> dr;
  Lease lease;
  // Set before the Rows is handed out, never changed after.
  bool in_tx = false;
  std::vector<Value> values;
  std::vector<std::string> scratch;  // per column: text viewed by RawBytes targets
  std::optional<core::Error> err;
  bool closed = false;
  bool have_row = false;
  bool set_ended = false;  // the current result set was read to its end

  // Requires: Lock() held. Closes the driver rows, then gives the connection back.
  core::Status CloseLocked(std::optional<core::Error> reason = std::nullopt);
  // Requires: Lock() held. Sizes values for the current result set.
  void ResetColumns();
  // Requires: Lock() held, not closed. The current result set's column names,
  // asked of the driver on first use (most callers never want them).
  const std::vector<std::string>& ColumnNames();

  // The lock of the core's state. A transaction's result set may be closed
  // by the transaction's end on another task, so it is locked; any other is
  // only ever used by the one task reading its Rows (one task at a time, as
  // rows.h says), which needs no lock: a lock pair per Next and per Scan was
  // a quarter of reading a long result.
  std::unique_lock<std::mutex> Lock() {
    if (in_tx) return std::unique_lock<std::mutex>(mu);
    return std::unique_lock<std::mutex>();
  }

 private:
  std::vector<std::string> columns_;
  bool columns_known_ = false;
};

struct TxState {
  std::mutex mu;
  std::shared_ptr<DBState> db;
  Lease lease;
  std::unique_ptr<DriverTx> dtx;
  bool done = false;
  std::vector<std::weak_ptr<RowsCore>> rows;   // result sets run on the transaction
  std::vector<std::weak_ptr<StmtCore>> stmts;  // statements prepared on it
  // Statements whose owners closed them while the connection could not send
  // the Close (a copy was running on it): closed when the transaction ends,
  // after the copy, rather than left on the server for the connection's life.
  std::vector<std::unique_ptr<DriverStmt>> unclosed;

  // Requires: mu held. An error when a result set of the transaction is still
  // being read (its response occupies the connection).
  core::Status CheckIdleLocked();
  // Requires: mu held. Ends the transaction's result sets and statements, runs
  // commit or rollback, gives the connection back.
  core::Status EndLocked(bool commit);
};

struct StmtCore {
  std::string query;
  // DB-level statement: prepared per connection on demand.
  std::shared_ptr<DBState> db;
  uint64_t id = 0;
  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
  // Transaction statement: prepared once on the transaction's connection.
  std::shared_ptr<TxState> tx;
  std::unique_ptr<DriverStmt> ds;  // guarded by tx->mu

  bool IsClosed() const { return closed->load(); }
};

// Checks the argument count against the statement's, -1 meaning unchecked.
core::Status CheckArgCount(const DriverStmt& ds, size_t n);
std::shared_ptr<Driver> lookupDriver(std::string_view name);

}  // namespace sql
