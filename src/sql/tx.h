// tx.h: Tx, a transaction on one connection of the pool.
//
// The Tx holds its connection until Commit or Rollback; destroying an
// unfinished Tx rolls it back, so an exception can never leave a transaction
// open or keep a connection. Ending the transaction also ends its Rows and
// Stmts. While a Rows of the transaction is being read, the connection is busy
// and other statements of the Tx fail rather than interleave with it.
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
#include "sql/stmt.h"

namespace sql {

struct TxState;

class Tx : public Querier<Tx> {
 public:
  Tx() = default;
  Tx(Tx&&) noexcept = default;
  Tx& operator=(Tx&& o) noexcept;
  ~Tx();


  core::Result<ExecResult> ExecArgs(const core::Context& ctx, std::string_view query,
                                    std::span<const Value> args);
  core::Result<Rows> QueryArgs(const core::Context& ctx, std::string_view query,
                               std::span<const Value> args);
  Row QueryRowArgs(const core::Context& ctx, std::string_view query, std::span<const Value> args);
  // A statement bound to the transaction; closed when the transaction ends.
  core::Result<Stmt> Prepare(std::string_view query);

  // Both end the transaction and give the connection back, also when they
  // fail. A second end returns ErrTxDone.
  core::Status Commit();
  core::Status Rollback();
  bool Done() const;
  // The connection the transaction runs on: a number unique in the process,
  // so that what a caller learnt of one session (its role's rights, say) is
  // asked again on the one the pool opens after it was lost; 0 once the
  // transaction has ended.
  uint64_t ConnID() const;

 private:
  friend class DB;
  explicit Tx(std::shared_ptr<TxState> s) : s_(std::move(s)) {}
  std::shared_ptr<TxState> s_;
};

}  // namespace sql
