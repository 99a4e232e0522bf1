// stmt.h: Stmt, a prepared statement of a DB (prepared again on each pooled
// connection that runs it) or of a Tx (on the transaction's connection).
//
// The argument count is checked against the statement's before anything is
// sent, unless the driver reports -1. A DB-level Stmt may be used by several
// tasks at once; the destructor closes it.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "core/context.h"
#include "core/result.h"
#include "sql/convert.h"
#include "sql/driver.h"
#include "sql/querier.h"
#include "sql/rows.h"

namespace sql {

struct StmtCore;

class Stmt {
 public:
  Stmt() = default;
  Stmt(Stmt&&) noexcept = default;
  Stmt& operator=(Stmt&& o) noexcept;
  ~Stmt();

  template <typename... A>
  core::Result<ExecResult> Exec(const A&... args) {
    auto a = MakeArgs(args...);
    if (!a.status) return a.status.error();
    return ExecArgs(internal::background(), a.values);
  }
  template <typename... A>
  core::Result<Rows> Query(const A&... args) {
    auto a = MakeArgs(args...);
    if (!a.status) return a.status.error();
    return QueryArgs(internal::background(), a.values);
  }
  template <typename... A>
  Row QueryRow(const A&... args) {
    auto a = MakeArgs(args...);
    if (!a.status) return Row(a.status.error());
    return QueryRowArgs(internal::background(), a.values);
  }

  core::Result<ExecResult> ExecArgs(const core::Context& ctx, std::span<const Value> args);
  core::Result<Rows> QueryArgs(const core::Context& ctx, std::span<const Value> args);
  Row QueryRowArgs(const core::Context& ctx, std::span<const Value> args);

  // Idempotent. Later uses fail with ErrStmtClosed.
  core::Status Close();

 private:
  friend class DB;
  friend class Tx;
  explicit Stmt(std::shared_ptr<StmtCore> c) : core_(std::move(c)) {}
  std::shared_ptr<StmtCore> core_;
};

}  // namespace sql
