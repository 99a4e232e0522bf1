// tx.cc: transactions: BEGIN with isolation and access mode, COMMIT (which
// rolls back a failed transaction instead), ROLLBACK, and their status checks.
#include <functional>

#include "core/format.h"
#include "pq/error.h"
#include "pq/exchange.h"
#include "pq/stmt.h"

namespace pq {
namespace {

void checkIsInTransaction(Conn& cn, bool want) {
  if (cn.IsInTransaction() != want) {
    cn.Retire("unexpected transaction status %v", TxnStatusText(cn.TransactionStatus()));
  }
}

core::Status begin(Conn& cn, std::string_view statement) {
  if (cn.Bad()) return ErrBadConn();
  return cn.Guard([&]() -> core::Status {
    checkIsInTransaction(cn, false);
    ExecOutcome o = SimpleExec(cn, statement);
    if (o.err) {
      if (const Error* pe = o.err->As<Error>()) RaiseServer(*pe);
      return *o.err;
    }
    if (o.tag != "BEGIN") {
      cn.MarkBad();
      return core::Error(core::Sprintf("unexpected command tag %s", o.tag));
    }
    if (cn.TransactionStatus() != kTxnInTransaction) {
      cn.MarkBad();
      return core::Error(core::Sprintf("unexpected transaction status %v", TxnStatusText(cn.TransactionStatus())));
    }
    return core::Ok();
  });
}

// Requires: inside the boundary.
core::Status rollback(Conn& cn, const std::string& prefix) {
  checkIsInTransaction(cn, true);
  ExecOutcome o = SimpleExec(cn, prefix + "ROLLBACK");
  if (o.err) {
    if (cn.IsInTransaction()) cn.MarkBad();
    if (const Error* pe = o.err->As<Error>()) RaiseServer(*pe);
    return *o.err;
  }
  if (o.tag != "ROLLBACK") return core::Error(core::Sprintf("unexpected command tag %s", o.tag));
  checkIsInTransaction(cn, false);
  return core::Ok();
}

void closeTxn(Conn& cn) { cn.FinishTransaction(); }

}  // namespace

core::Result<std::unique_ptr<sql::DriverTx>> Conn::BeginTx(const core::Context& ctx, sql::TxOptions opts) {
  std::string text;
  switch (opts.isolation) {
    case sql::IsolationLevel::kDefault: break;
    case sql::IsolationLevel::kReadUncommitted: text = " ISOLATION LEVEL READ UNCOMMITTED"; break;
    case sql::IsolationLevel::kReadCommitted: text = " ISOLATION LEVEL READ COMMITTED"; break;
    case sql::IsolationLevel::kRepeatableRead: text = " ISOLATION LEVEL REPEATABLE READ"; break;
    case sql::IsolationLevel::kSerializable: text = " ISOLATION LEVEL SERIALIZABLE"; break;
    default:
      return core::Error(core::Sprintf("pq: isolation level not supported: %d", static_cast<int>(opts.isolation)));
  }
  text += opts.read_only ? " READ ONLY" : " READ WRITE";
  if (auto st = begin(*this, opts.prefix + "BEGIN" + text); !st) return st.error();
  std::function<void()> finish;
  try {
    finish = WatchCancel(*this, ctx);
  } catch (...) {
    // The watcher could not start (the thread limit) with the transaction
    // already open on the server, and no Tx will ever end it: a pool taking
    // the connection back would run its next user's statements inside it
    // (one snapshot of the statistics, held back vacuum). Closing the
    // connection ends the transaction.
    MarkBad();
    throw;
  }
  SetTransactionFinish(std::move(finish));
  return std::unique_ptr<sql::DriverTx>(new Tx(this, std::move(opts.prefix)));
}

core::Status Tx::Commit() {
  Conn& cn = *cn_;
  if (cn.Bad()) {
    closeTxn(cn);
    return ErrBadConn();
  }
  core::Status st = cn.Guard([&]() -> core::Status {
    checkIsInTransaction(cn, true);
    if (cn.TransactionStatus() == kTxnInFailedTransaction) {
      if (auto r = rollback(cn, prefix_); !r) return r;
      return ErrInFailedTransaction();
    }
    ExecOutcome o = SimpleExec(cn, prefix_ + "COMMIT");
    if (o.err) {
      if (cn.IsInTransaction()) cn.MarkBad();
      if (const Error* pe = o.err->As<Error>()) RaiseServer(*pe);
      return *o.err;
    }
    if (o.tag != "COMMIT") {
      cn.MarkBad();
      return core::Error(core::Sprintf("unexpected command tag %s", o.tag));
    }
    checkIsInTransaction(cn, false);
    return core::Ok();
  });
  closeTxn(cn);
  return st;
}

core::Status Tx::Rollback() {
  Conn& cn = *cn_;
  if (cn.Bad()) {
    closeTxn(cn);
    return ErrBadConn();
  }
  core::Status st = cn.Guard([&]() -> core::Status { return rollback(cn, prefix_); });
  closeTxn(cn);
  return st;
}

}  // namespace pq
