// stmt.cc: prepared statements of a DB (per connection, on demand) and of a Tx.
#include "sql/stmt.h"

#include "sql/internal.h"

namespace sql {

namespace {

template <typename T>
core::Status statusOf(const core::Result<T>& r) {
  if (r) return core::Ok();
  return r.error();
}

// The statement on the leased connection, prepared there on first use.
core::Result<DriverStmt*> onConn(StmtCore& s, Lease& lease) {
  auto& stmts = lease.conn().stmts;
  auto it = stmts.find(s.id);
  if (it != stmts.end()) return it->second.ds.get();
  auto ds = lease.dc().Prepare(s.query);
  if (!ds) return ds.error();
  auto* p = ds->get();
  stmts[s.id] = Conn::Prepared{s.closed, std::move(*ds)};
  return p;
}

// A call inside the statement's transaction. Requires: s.tx->mu held.
core::Status checkInTxLocked(StmtCore& s, size_t arg_count) {
  if (s.tx->done || !s.ds) return ErrTxDone();
  if (auto st = s.tx->CheckIdleLocked(); !st) return st;
  return CheckArgCount(*s.ds, arg_count);
}

// A call outside a transaction: a pooled connection with the statement
// prepared on it. A failed preparation gives the connection back with the
// error, so a broken one is discarded.
struct Leased {
  Lease lease;
  DriverStmt* ds;
};

core::Result<Leased> leaseFor(StmtCore& s, const core::Context& ctx, size_t arg_count) {
  auto lease = s.db->Acquire(ctx, DBState::Strategy::kCachedOrNew);
  if (!lease) return lease.error();
  auto ds = onConn(s, *lease);
  if (!ds) {
    lease->Release(ds.error());
    return ds.error();
  }
  if (auto st = CheckArgCount(**ds, arg_count); !st) return st.error();
  return Leased{std::move(*lease), *ds};
}

}  // namespace

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    (void)Close();
    core_ = std::move(o.core_);
  }
  return *this;
}

Stmt::~Stmt() { (void)Close(); }

core::Result<ExecResult> Stmt::ExecArgs(const core::Context& ctx, std::span<const Value> args) {
  if (!core_ || core_->IsClosed()) return ErrStmtClosed();
  auto& s = *core_;
  if (s.tx) {
    std::lock_guard lk(s.tx->mu);
    if (auto st = checkInTxLocked(s, args.size()); !st) return st.error();
    return s.ds->Exec(args);
  }
  auto leased = leaseFor(s, ctx, args.size());
  if (!leased) return leased.error();
  auto r = leased->ds->Exec(args);
  leased->lease.Release(statusOf(r));
  return r;
}

core::Result<Rows> Stmt::QueryArgs(const core::Context& ctx, std::span<const Value> args) {
  if (!core_ || core_->IsClosed()) return ErrStmtClosed();
  auto& s = *core_;
  auto rows = std::make_shared<RowsCore>();
  if (s.tx) {
    std::lock_guard lk(s.tx->mu);
    if (auto st = checkInTxLocked(s, args.size()); !st) return st.error();
    auto dr = s.ds->Query(args);
    if (!dr) return dr.error();
    rows->dr = std::move(*dr);
    rows->in_tx = true;
    // No lock: nobody else can see the core before it is listed.
    rows->ResetColumns();
    s.tx->rows.push_back(rows);
  } else {
    auto leased = leaseFor(s, ctx, args.size());
    if (!leased) return leased.error();
    auto dr = leased->ds->Query(args);
    if (!dr) {
      leased->lease.Release(dr.error());
      return dr.error();
    }
    rows->dr = std::move(*dr);
    rows->lease = std::move(leased->lease);
    rows->ResetColumns();  // no lock: nobody else can see the core yet
  }
  return Rows(std::move(rows));
}

Row Stmt::QueryRowArgs(const core::Context& ctx, std::span<const Value> args) {
  auto rows = QueryArgs(ctx, args);
  if (!rows) return Row(rows.error());
  return Row(std::move(*rows));
}

core::Status Stmt::Close() {
  if (!core_) return core::Ok();
  auto& s = *core_;
  if (s.closed->exchange(true)) return core::Ok();
  if (s.tx) {
    std::lock_guard lk(s.tx->mu);
    if (!s.ds) return core::Ok();
    auto st = s.ds->Close();
    // Dropped now, a statement whose Close could not be sent (a copy runs on
    // the connection) would stay on the server for the connection's life:
    // the transaction's end closes it, once the copy is over.
    if (!st) s.tx->unclosed.push_back(std::move(s.ds));
    s.ds.reset();
    return st;
  }
  // Idle connections holding the statement close it now; busy ones when they
  // are given back (DBState::Put).
  std::vector<std::unique_ptr<Conn>> holders;
  {
    std::lock_guard lk(s.db->mu);
    auto& idle = s.db->idle;
    for (auto it = idle.begin(); it != idle.end();) {
      if ((*it)->stmts.count(s.id) != 0) {
        holders.push_back(std::move(*it));
        it = idle.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : holders) s.db->Put(std::move(c), core::Ok());
  return core::Ok();
}

}  // namespace sql
