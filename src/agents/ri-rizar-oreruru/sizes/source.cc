// source.cc: the size queries on a database handle.
#include <vector>

#include "agents/ri-rizar-oreruru/sizes/sizes.h"
#include "agents/ri-rizar-oreruru/statements/prefix.h"
#include "agents/ri-rizar-oreruru/statements/server.h"
#include "core/format.h"
#include "pq/error.h"
#include "sql/null.h"

namespace agents::ri_rizar_oreruru::sizes {

namespace {

// On a handle or inside a transaction.
template <typename Q>
core::Status checkHelper(Q& db, std::string_view sql, size_t columns) {
  std::string q = statements::QueryPrefix();
  q.append(sql).append(" LIMIT 1");
  auto rows = db.Query(q);
  if (!rows) return rows.error();
  // Values of any type, NULL included, are accepted and dropped: only the
  // column count and the call's success matter.
  std::vector<sql::Value> sink(columns);
  std::vector<sql::Dest> dests;
  dests.reserve(columns);
  for (auto& v : sink) dests.emplace_back(&v);
  core::Status st = core::Ok();
  if (rows->Next()) {
    st = rows->ScanInto(dests);
  } else {
    st = rows->Err();  // no row at all is fine: the function answered
  }
  auto closed = rows->Close();
  if (!st) return st;
  return closed;
}

}  // namespace

core::Status CheckHelperFuncAvailable(sqlgate::DB& db, std::string_view sql, size_t columns) {
  return checkHelper(db, sql, columns);
}

core::Status DBSource::Probe(std::string_view sql, size_t columns) {
  // The helpers size every relation as the reads do, so the probe gives way
  // to an application's lock as they do: waiting, it kept what it had already
  // sized locked behind that DDL (and the main connection, the index
  // poller's, busy) for the whole statement timeout at the agent's start.
  auto tx = begin();
  if (!tx) return tx.error();
  core::Status st = checkHelper(*tx, sql, columns);
  (void)tx->Rollback();
  return st;
}

bool GaveWayToLock(const ReadError& e) {
  const auto* pe = e.error.As<pq::Error>();
  return pe != nullptr && pe->Code == "55P03";
}

core::Result<sqlgate::Tx> DBSource::begin() {
  const std::string prefix = statements::QueryPrefix();
  auto tx = db_.BeginTx({.read_only = true, .prefix = prefix});
  if (!tx || lock_bound_refused_) return tx;
  // SET LOCAL: the bound ends with the transaction.
  auto set = tx->Exec(prefix + core::Sprintf("SET LOCAL lock_timeout = %d", kReadLockTimeoutMs));
  if (set) return tx;
  (void)tx->Rollback();
  // undefined_object: a server without the setting reads as before. Anything
  // else fails this read as a failed BEGIN would.
  const auto* pe = set.error().As<pq::Error>();
  if (pe == nullptr || pe->Code != "42704") return set.error();
  lock_bound_refused_ = true;
  return db_.BeginTx({.read_only = true, .prefix = prefix});
}

std::optional<ReadError> DBSource::Read(std::string_view sql, size_t columns,
                                        const std::function<void(const Row&)>& row) {
  std::string q = statements::QueryPrefix();
  q.append(sql);
  auto tx = begin();
  if (!tx) return ReadError{Phase::kQuery, tx.error()};
  auto rows = tx->Query(q);
  if (!rows) {
    (void)tx->Rollback();
    return ReadError{Phase::kQuery, rows.error()};
  }
  const size_t ints = columns > 1 ? std::min<size_t>(columns - 1, 4) : 0;
  sql::NullString name;
  std::array<sql::NullInt64, 4> v;
  std::vector<sql::Dest> dests;
  dests.emplace_back(&name);
  for (size_t i = 0; i < ints; ++i) dests.emplace_back(&v[i]);
  std::optional<core::Error> failed;
  while (rows->Next()) {
    if (auto st = rows->ScanInto(dests); !st) {
      failed = st.error();
      break;
    }
    Row r;
    r.name = name.Valid ? name.String : std::string();
    for (size_t i = 0; i < ints; ++i) {
      if (v[i].Valid) r.v[i] = v[i].Int64;
    }
    row(r);
  }
  if (!failed) {
    if (auto st = rows->Err(); !st) failed = st.error();
  }
  // The result is closed (its slot given back) before anyone looks at the error.
  auto closed = rows->Close();
  // Read only: nothing to keep, and a rollback also ends a transaction that a
  // failed statement left aborted.
  (void)tx->Rollback();
  if (!failed && !closed) failed = closed.error();
  if (failed) return ReadError{Phase::kFetch, *failed};
  return std::nullopt;
}

void DBSource::ClearSnapshot() {
  (void)db_.Exec(statements::QueryPrefix() + "SELECT pg_stat_clear_snapshot()");
}

core::Result<core::version::Version> DBSource::ServerVersion() { return statements::DbVersion(db_); }

}  // namespace agents::ri_rizar_oreruru::sizes
