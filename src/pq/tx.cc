// tx.cc: transactions: BEGIN with isolation and access mode, COMMIT (which
// rolls back a failed transaction instead), ROLLBACK, and their status checks.
#include "core/format.h"
#include "pq/error.h"
#include "pq/exchange.h"
#include "pq/stmt.h"

namespace pq {
namespace {

void checkIsInTransaction(Conn& cn, bool want) {
  if (cn.IsInTransaction() != want) {
    cn.bad = true;
    Errorf("unexpected transaction status %v", TxnStatusText(cn.txn_status));
  }
}

core::Status begin(Conn& cn, std::string_view text) {
  if (cn.bad) return ErrBadConn();
  return Recover(&cn.bad, [&]() -> core::Status {
    checkIsInTransaction(cn, false);
    ExecOutcome o = SimpleExec(cn, "BEGIN" + std::string(text));
    if (o.err) {
      if (const Error* pe = o.err->As<Error>()) RaiseServer(*pe);
      return *o.err;
    }
    if (o.tag != "BEGIN") {
      cn.bad = true;
      return core::Error(core::Sprintf("unexpected command tag %s", o.tag));
    }
    if (cn.txn_status != kTxnInTransaction) {
      cn.bad = true;
      return core::Error(core::Sprintf("unexpected transaction status %v", TxnStatusText(cn.txn_status)));
    }
    return core::Ok();
  });
}

// Requires: inside the boundary.
core::Status rollback(Conn& cn) {
  checkIsInTransaction(cn, true);
  ExecOutcome o = SimpleExec(cn, "ROLLBACK");
  if (o.err) {
    if (cn.IsInTransaction()) cn.bad = true;
    if (const Error* pe = o.err->As<Error>()) RaiseServer(*pe);
    return *o.err;
  }
  if (o.tag != "ROLLBACK") return core::Error(core::Sprintf("unexpected command tag %s", o.tag));
  checkIsInTransaction(cn, false);
  return core::Ok();
}

void closeTxn(Conn& cn) {
  if (cn.txn_finish) {
    auto f = std::move(cn.txn_finish);
    cn.txn_finish = nullptr;
    f();
  }
}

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
  if (auto st = begin(*this, text); !st) return st.error();
  txn_finish = WatchCancel(*this, ctx);
  return std::unique_ptr<sql::DriverTx>(new Tx(this));
}

core::Status Tx::Commit() {
  Conn& cn = *cn_;
  if (cn.bad) {
    closeTxn(cn);
    return ErrBadConn();
  }
  core::Status st = Recover(&cn.bad, [&]() -> core::Status {
    checkIsInTransaction(cn, true);
    if (cn.txn_status == kTxnInFailedTransaction) {
      if (auto r = rollback(cn); !r) return r;
      return ErrInFailedTransaction();
    }
    ExecOutcome o = SimpleExec(cn, "COMMIT");
    if (o.err) {
      if (cn.IsInTransaction()) cn.bad = true;
      if (const Error* pe = o.err->As<Error>()) RaiseServer(*pe);
      return *o.err;
    }
    if (o.tag != "COMMIT") {
      cn.bad = true;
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
  if (cn.bad) {
    closeTxn(cn);
    return ErrBadConn();
  }
  core::Status st = Recover(&cn.bad, [&]() -> core::Status { return rollback(cn); });
  closeTxn(cn);
  return st;
}

}  // namespace pq
