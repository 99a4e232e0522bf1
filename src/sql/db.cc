// db.cc: opening a pool and the operations of DB.
#include "sql/db.h"

#include "core/format.h"
#include "sql/internal.h"

namespace sql {

namespace {

// Opens pool handles and runs the operations of DB on connections leased from the shared DBState.
// An operation acquires a lease, calls the driver through it, and passes the outcome to Release,
// which ends its use of the connection. A successful query or transaction instead moves the lease
// into the object it returns. Operations that need a connection first refuse a handle without a
// pool, and settings and statistics are handled under the pool's mutex.
bool isBad(const core::Status& st) { return !st && st.error().Is(ErrBadConn()); }

// Drops the result's value and keeps its outcome, the form Release takes.
template <typename T>
core::Status statusOf(const core::Result<T>& r) {
  if (r) return core::Ok();
  return r.error();
}

}  // namespace

core::Result<DB> Open(std::string_view driver, std::string_view data_source) {
  auto d = lookupDriver(driver);
  if (!d) return core::Error(core::Sprintf("sql: unknown driver %q (not registered)", driver));
  // Checked before any pool exists, so a refused data source fails here rather than at the first
  // connection.
  if (auto st = d->CheckDataSource(data_source); !st) return st.error();
  auto s = std::make_shared<DBState>();
  s->driver = std::move(d);
  s->data_source = std::string(data_source);
  return DB(std::move(s));
}

core::Status DB::PingContext(const core::Context& ctx) {
  if (!s_) return ErrDBClosed();
  core::Status st;
  // Twice on a pooled connection, then once on a new one: a dead idle
  // connection is not the database being down. Ping alone retries; it changes
  // nothing on the server.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto strategy =
        attempt < 2 ? DBState::Strategy::kCachedOrNew : DBState::Strategy::kAlwaysNew;
    auto lease = s_->Acquire(ctx, strategy);
    if (!lease) {
      st = lease.error();
    } else {
      st = lease->dc().Ping(ctx);
      lease->Release(st);
    }
    // Success and ordinary errors both end the loop; only a bad connection moves on to the next
    // attempt. If all three are bad, the last error is returned.
    if (!isBad(st)) return st;
  }
  return st;
}

core::Result<ExecResult> DB::ExecArgs(const core::Context& ctx, std::string_view query,
                                      std::span<const Value> args) {
  if (!s_) return ErrDBClosed();
  auto lease = s_->Acquire(ctx, DBState::Strategy::kCachedOrNew);
  if (!lease) return lease.error();
  auto r = lease->dc().Exec(ctx, query, args);
  lease->Release(statusOf(r));
  return r;
}

core::Result<Rows> DB::QueryArgs(const core::Context& ctx, std::string_view query,
                                 std::span<const Value> args) {
  if (!s_) return ErrDBClosed();
  auto lease = s_->Acquire(ctx, DBState::Strategy::kCachedOrNew);
  if (!lease) return lease.error();
  auto dr = lease->dc().Query(ctx, query, args);
  if (!dr) {
    // Without rows nothing will hold the lease, so it is given back here along with the error.
    lease->Release(dr.error());
    return dr.error();
  }
  auto core = std::make_shared<RowsCore>();
  core->dr = std::move(*dr);
  // The connection stays with the rows after this function returns, since they are still read from
  // it.
  core->lease = std::move(*lease);
  // No lock: nobody else can see the core yet.
  core->ResetColumns();
  return Rows(std::move(core));
}

Row DB::QueryRowArgs(const core::Context& ctx, std::string_view query,
                     std::span<const Value> args) {
  auto rows = QueryArgs(ctx, query, args);
  if (!rows) return Row(rows.error());
  return Row(std::move(*rows));
}

core::Result<Stmt> DB::PrepareContext(const core::Context& ctx, std::string_view query) {
  if (!s_) return ErrDBClosed();
  auto lease = s_->Acquire(ctx, DBState::Strategy::kCachedOrNew);
  if (!lease) return lease.error();
  auto ds = lease->dc().Prepare(query);
  if (!ds) {
    lease->Release(ds.error());
    return ds.error();
  }
  auto core = std::make_shared<StmtCore>();
  core->query = std::string(query);
  core->db = s_;
  core->id = s_->next_stmt_id.fetch_add(1);
  // Filed while the lease is still held: after Release another user may have the connection, and
  // its stmts must not be changed from here.
  lease->conn().stmts[core->id] = Conn::Prepared{core->closed, std::move(*ds)};
  lease->Release(core::Ok());
  return Stmt(std::move(core));
}

core::Result<Tx> DB::BeginTx(const core::Context& ctx, TxOptions opts) {
  if (!s_) return ErrDBClosed();
  auto lease = s_->Acquire(ctx, DBState::Strategy::kCachedOrNew);
  if (!lease) return lease.error();
  auto dtx = lease->dc().BeginTx(ctx, opts);
  if (!dtx) {
    lease->Release(dtx.error());
    return dtx.error();
  }
  auto s = std::make_shared<TxState>();
  s->db = s_;
  // The transaction keeps its connection, so its later statements run on the one where it began.
  s->lease = std::move(*lease);
  s->dtx = std::move(*dtx);
  return Tx(std::move(s));
}

core::Status DB::Close() {
  if (!s_) return core::Ok();
  std::vector<std::unique_ptr<Conn>> idle;
  {
    std::lock_guard lk(s_->mu);
    s_->closed = true;
    // The list is emptied under the lock but closed after it, so other users of the pool do not
    // wait for connections to shut down. A repeated Close finds these already gone.
    idle.swap(s_->idle);
  }
  for (auto& c : idle) s_->CloseConn(std::move(c));
  return core::Ok();
}

void DB::SetMaxIdleConns(int64_t n) {
  if (!s_) return;
  std::vector<std::unique_ptr<Conn>> extra;
  {
    std::lock_guard lk(s_->mu);
    s_->max_idle = n < 0 ? 0 : n;
    // With five idle and a limit of 2, the front three are moved out here and closed once the lock
    // is released.
    while (static_cast<int64_t>(s_->idle.size()) > s_->max_idle) {
      extra.push_back(std::move(s_->idle.front()));  // the longest unused go first
      s_->idle.erase(s_->idle.begin());
    }
  }
  for (auto& c : extra) s_->CloseConn(std::move(c));
}

void DB::SetSessionSetup(std::string statement) {
  if (!s_) return;
  std::lock_guard lk(s_->mu);
  s_->session_setup = std::move(statement);
}

DB::Stats DB::GetStats() const {
  Stats st;
  if (!s_) return st;
  std::lock_guard lk(s_->mu);
  st.open = s_->open;
  st.idle = static_cast<int64_t>(s_->idle.size());
  // Both counts are read under one lock, so they belong together: 5 open and 2 idle give 3 in use.
  st.in_use = st.open - st.idle;
  st.max_idle = s_->max_idle;
  return st;
}

}  // namespace sql
