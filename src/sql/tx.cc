// tx.cc: transactions on one leased connection.
#include "sql/tx.h"

#include "sql/internal.h"

namespace sql {

// Refuses new work while a result set is open on the transaction's one connection, and drops list
// entries whose Rows is closed or gone. The caller holds mu. The Rows mutex is taken inside it,
// here and in EndLocked, so taking them in the opposite order elsewhere could deadlock.
core::Status TxState::CheckIdleLocked() {
  for (auto it = rows.begin(); it != rows.end();) {
    auto r = it->lock();
    bool open = false;
    if (r) {
      std::lock_guard lk(r->mu);
      open = !r->closed;
    }
    if (!open) {
      it = rows.erase(it);
      continue;
    }
    return core::Error("sql: a Rows of this transaction is still open");
  }
  return core::Ok();
}

// The one place where a transaction ends, for Commit, Rollback and the destructor. The caller
// holds mu. Open rows end first, then statements, then the driver transaction, and the lease goes
// back last.
core::Status TxState::EndLocked(bool commit) {
  if (done) return ErrTxDone();
  // Set before any driver call, so a failed commit also ends the transaction and a second attempt
  // gets ErrTxDone.
  done = true;
  for (auto& w : rows) {
    if (auto r = w.lock()) {
      std::lock_guard lk(r->mu);
      (void)r->CloseLocked(ErrTxDone());
    }
  }
  rows.clear();
  // Newest first: a copy still open is the newest statement (none can be
  // prepared while it runs), and it must end before an earlier statement's
  // Close can reach the server.
  for (auto it = stmts.rbegin(); it != stmts.rend(); ++it) {
    if (auto s = it->lock()) {
      if (s->ds) (void)s->ds->Close();
      // The user's Stmt may still hold this core; with ds gone and closed set, its later calls
      // fail and its Close does nothing.
      s->ds.reset();
      s->closed->store(true);
    }
  }
  stmts.clear();
  // Stmt::Close left these here because their first Close failed.
  for (auto& ds : unclosed) (void)ds->Close();
  unclosed.clear();
  core::Status st = commit ? dtx->Commit() : dtx->Rollback();
  dtx.reset();
  // The outcome goes along with the connection, as in Stmt::ExecArgs, and only after dtx, which
  // worked on it, is destroyed.
  lease.Release(st);
  return st;
}

Tx& Tx::operator=(Tx&& o) noexcept {
  if (this != &o) {
    // The transaction being replaced is rolled back; if it had already ended, this returns
    // ErrTxDone, which is ignored.
    if (s_) (void)Rollback();
    s_ = std::move(o.s_);
  }
  return *this;
}

Tx::~Tx() {
  if (!s_) return;
  std::lock_guard lk(s_->mu);
  if (!s_->done) (void)s_->EndLocked(/*commit=*/false);
}

core::Result<ExecResult> Tx::ExecArgs(const core::Context& ctx, std::string_view query,
                                      std::span<const Value> args) {
  if (!s_) return ErrTxDone();
  std::lock_guard lk(s_->mu);
  if (s_->done) return ErrTxDone();
  if (auto st = s_->CheckIdleLocked(); !st) return st.error();
  // Runs with mu held, so calls from several tasks take turns on the connection. An error is
  // returned without ending the transaction.
  return s_->lease.dc().Exec(ctx, query, args);
}

core::Result<Rows> Tx::QueryArgs(const core::Context& ctx, std::string_view query,
                                 std::span<const Value> args) {
  if (!s_) return ErrTxDone();
  std::lock_guard lk(s_->mu);
  if (s_->done) return ErrTxDone();
  if (auto st = s_->CheckIdleLocked(); !st) return st.error();
  auto dr = s_->lease.dc().Query(ctx, query, args);
  if (!dr) return dr.error();
  auto rows = std::make_shared<RowsCore>();
  rows->dr = std::move(*dr);
  // The lease stays with the transaction, so these rows hold none of their own.
  rows->in_tx = true;
  {
    std::lock_guard rlk(rows->mu);
    rows->ResetColumns();
  }
  // Listed so that CheckIdleLocked sees the open rows and EndLocked can close them.
  s_->rows.push_back(rows);
  return Rows(std::move(rows));
}

Row Tx::QueryRowArgs(const core::Context& ctx, std::string_view query,
                     std::span<const Value> args) {
  auto rows = QueryArgs(ctx, query, args);
  if (!rows) return Row(rows.error());
  return Row(std::move(*rows));
}

core::Result<Stmt> Tx::Prepare(std::string_view query) {
  if (!s_) return ErrTxDone();
  std::lock_guard lk(s_->mu);
  if (s_->done) return ErrTxDone();
  if (auto st = s_->CheckIdleLocked(); !st) return st.error();
  auto ds = s_->lease.dc().Prepare(query);
  if (!ds) return ds.error();
  auto core = std::make_shared<StmtCore>();
  core->query = std::string(query);
  // The statement keeps the transaction state alive, while the state lists its statements only
  // weakly, which avoids an ownership cycle.
  core->tx = s_;
  core->ds = std::move(*ds);
  s_->stmts.push_back(core);
  return Stmt(std::move(core));
}

core::Status Tx::Commit() {
  if (!s_) return ErrTxDone();
  std::lock_guard lk(s_->mu);
  return s_->EndLocked(/*commit=*/true);
}

core::Status Tx::Rollback() {
  if (!s_) return ErrTxDone();
  std::lock_guard lk(s_->mu);
  return s_->EndLocked(/*commit=*/false);
}

bool Tx::Done() const {
  if (!s_) return true;
  std::lock_guard lk(s_->mu);
  return s_->done;
}

uint64_t Tx::ConnID() const {
  if (!s_) return 0;
  std::lock_guard lk(s_->mu);
  // Once the transaction is done its lease has been released, so the id is 0 from then on.
  return s_->done || !s_->lease ? 0 : s_->lease.conn().id;
}

}  // namespace sql
