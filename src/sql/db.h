// db.h: DB, a pool of driver connections opened by driver name and data
// source, and the operations that run on it.
//
//   auto db = sql::Open("postgres", url);       // no connection yet
//   if (!db) return db.error();
//   if (auto st = db->Ping(); !st) ...          // the first connection
//   auto res = db->Exec("update t set a = $1 where b = $2", 1, "x");
//
// A DB is a handle: copies share one pool, and any number of tasks may use it.
// Each connection serves one user at a time. Connections given back are kept
// idle up to the idle limit (2 unless set); one the driver calls bad is
// discarded. Only Ping retries after a bad connection: a statement that failed
// that way is never sent again behind the caller's back, because it may have
// run already.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/result.h"
#include "sql/convert.h"
#include "sql/driver.h"
#include "sql/querier.h"
#include "sql/rows.h"
#include "sql/stmt.h"
#include "sql/tx.h"

namespace sql {

struct DBState;

class DB : public Querier<DB> {
 public:
  DB() = default;  // no pool: every operation fails with ErrDBClosed

  core::Status Ping() { return PingContext(core::Context::Background()); }
  // Checks a connection (an idle one, or a new one); after a bad connection it
  // tries again, at most twice more, the last time on a new connection.
  core::Status PingContext(const core::Context& ctx);

  core::Result<ExecResult> ExecArgs(const core::Context& ctx, std::string_view query,
                                    std::span<const Value> args);
  core::Result<Rows> QueryArgs(const core::Context& ctx, std::string_view query,
                               std::span<const Value> args);
  Row QueryRowArgs(const core::Context& ctx, std::string_view query, std::span<const Value> args);

  // Prepares on one connection at once (so errors show here); other
  // connections prepare it again when they first run it.
  core::Result<Stmt> Prepare(std::string_view query) {
    return PrepareContext(core::Context::Background(), query);
  }
  core::Result<Stmt> PrepareContext(const core::Context& ctx, std::string_view query);

  core::Result<Tx> Begin() { return BeginTx(core::Context::Background(), TxOptions{}); }
  core::Result<Tx> BeginTx(const core::Context& ctx, TxOptions opts);

  // Closes the idle connections now and the others when they are given back;
  // later operations fail with ErrDBClosed. Idempotent.
  core::Status Close();

  // n <= 0 keeps no idle connection.
  void SetMaxIdleConns(int64_t n);

  // A statement every connection opened from now on runs before its first
  // user, for settings that live in the session (SET ...): a connection the
  // pool opens after a lost one would otherwise silently miss them. The
  // connections open now are left as they are (whoever sets this has run it
  // on them). When it fails the new connection is closed and the operation
  // that asked for it gets the error. Empty: none.
  void SetSessionSetup(std::string statement);

  struct Stats {
    int64_t open = 0;    // connections open, idle or in use
    int64_t idle = 0;
    int64_t in_use = 0;
    int64_t max_idle = 0;
  };
  Stats GetStats() const;

  bool Valid() const { return s_ != nullptr; }

 private:
  friend core::Result<DB> Open(std::string_view driver, std::string_view data_source);
  explicit DB(std::shared_ptr<DBState> s) : s_(std::move(s)) {}
  std::shared_ptr<DBState> s_;
};

// Opens a handle without connecting. Errors: `sql: unknown driver "x" (not
// registered)`, or the driver's own refusal of the data source, unchanged.
core::Result<DB> Open(std::string_view driver, std::string_view data_source);

}  // namespace sql
