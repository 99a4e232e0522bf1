// pool.cc: taking connections from the pool and giving them back.
#include "core/format.h"
#include "sql/internal.h"

namespace sql {

namespace {

bool isBad(const core::Status& st) { return !st && st.error().Is(ErrBadConn()); }

std::atomic<uint64_t> last_conn_id{0};

}  // namespace

void Lease::Release(const core::Status& last) {
  if (!conn_) return;
  auto db = std::move(db_);
  auto conn = std::move(conn_);
  db->Put(std::move(conn), last);
}

core::Result<Lease> DBState::Acquire(const core::Context& ctx, Strategy strategy) {
  for (;;) {
    // Background never ends: skipping its check spares a lock pair per query.
    if (!ctx.IsBackground()) {
      if (auto e = ctx.Err()) return *e;
    }
    std::unique_ptr<Conn> conn;
    std::string setup;
    {
      std::lock_guard lk(mu);
      if (closed) return ErrDBClosed();
      if (strategy == Strategy::kCachedOrNew && !idle.empty()) {
        conn = std::move(idle.back());
        idle.pop_back();
      } else {
        ++open;  // counted before the dial so Stats never under-reports
        setup = session_setup;  // copied only for a new connection: no cost per query
      }
    }
    if (conn) {
      // Nothing has run on it for this user yet, so trying the next one is no
      // retry of a statement.
      if (auto st = conn->dc->ResetSession(ctx); !st) {
        CloseConn(std::move(conn));
        continue;
      }
      return Lease(shared_from_this(), std::move(conn));
    }
    auto dc = driver->Open(data_source);
    if (!dc) {
      std::lock_guard lk(mu);
      --open;
      return dc.error();
    }
    auto fresh = std::make_unique<Conn>();
    fresh->dc = std::move(*dc);
    fresh->id = last_conn_id.fetch_add(1, std::memory_order_relaxed) + 1;
    if (!setup.empty()) {
      if (auto r = fresh->dc->Exec(ctx, setup, {}); !r) {
        CloseConn(std::move(fresh));
        return r.error();
      }
    }
    return Lease(shared_from_this(), std::move(fresh));
  }
}

void DBState::Put(std::unique_ptr<Conn> conn, const core::Status& last) {
  bool bad = isBad(last) || !conn->dc->IsValid();
  if (!bad) {
    // Statements closed while this connection was busy are closed here, on
    // the connection's own user's time.
    for (auto it = conn->stmts.begin(); it != conn->stmts.end();) {
      auto flag = it->second.closed.lock();
      if (flag && !flag->load()) {
        ++it;
        continue;
      }
      auto st = it->second.ds->Close();
      it = conn->stmts.erase(it);
      if (isBad(st)) {
        bad = true;
        break;
      }
    }
  }
  if (!bad) {
    std::lock_guard lk(mu);
    if (!closed && static_cast<int64_t>(idle.size()) < max_idle) {
      idle.push_back(std::move(conn));
      return;
    }
  }
  CloseConn(std::move(conn));
}

void DBState::CloseConn(std::unique_ptr<Conn> conn) {
  for (auto& [id, p] : conn->stmts) {
    if (p.ds) (void)p.ds->Close();
  }
  conn->stmts.clear();
  (void)conn->dc->Close();
  conn.reset();
  std::lock_guard lk(mu);
  --open;
}

core::Status CheckArgCount(const DriverStmt& ds, size_t n) {
  int want = ds.NumInput();
  if (want >= 0 && static_cast<size_t>(want) != n) {
    return core::Error(core::Sprintf("sql: expected %d arguments, got %d", want, n));
  }
  return core::Ok();
}

}  // namespace sql
