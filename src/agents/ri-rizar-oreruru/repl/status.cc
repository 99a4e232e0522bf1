// status.cc: the status statement and one reading of the server.
#include "agents/ri-rizar-oreruru/repl/repl.h"
#include "agents/ri-rizar-oreruru/statements/prefix.h"
#include "agents/ri-rizar-oreruru/statements/server.h"
#include "core/format.h"
#include "sql/sql.h"

namespace agents::ri_rizar_oreruru::repl {

namespace {

constexpr const char* kPG10[] = {
    "pg_is_in_recovery()",
    "pg_is_in_recovery() AND pg_is_wal_replay_paused()",
    "pg_last_wal_receive_lsn() IS NULL",
    "pg_last_wal_replay_lsn() IS NULL",
    "pg_last_wal_receive_lsn() = pg_last_wal_replay_lsn()",
    "pg_last_xact_replay_timestamp() IS NULL",
    "EXTRACT (EPOCH FROM now() - pg_last_xact_replay_timestamp())::DOUBLE PRECISION",
};
constexpr const char* kPG9[] = {
    "pg_is_in_recovery()",
    "pg_is_in_recovery() AND pg_is_xlog_replay_paused()",
    "pg_last_xlog_receive_location() IS NULL",
    "pg_last_xlog_replay_location() IS NULL",
    "pg_last_xlog_receive_location() = pg_last_xlog_replay_location()",
    "pg_last_xact_replay_timestamp() IS NULL",
    "EXTRACT (EPOCH FROM now() - pg_last_xact_replay_timestamp())::DOUBLE PRECISION",
};

std::string build(const char* const (&exprs)[7]) {
  std::string q = "SELECT ";
  for (int i = 0; i < 7; ++i) {
    if (i > 0) q += ",\n\t\t";
    q += exprs[i];
  }
  return q;
}

const char* b(bool v) { return v ? "true" : "false"; }

core::Result<int64_t> count(sqlgate::DB& db, std::string_view view) {
  int64_t n = 0;
  auto st = db.QueryRow(statements::QueryPrefix() + "SELECT COUNT(*) FROM " + std::string(view)).Scan(&n);
  if (!st) return st.error();
  return n;
}

}  // namespace

std::string Dump(const ClusterStatus& s) {
  return core::Sprintf(
      "repl.clusterStatus{IsInRecovery:%s, ReplayPaused:%s, ReceiveNull:%s, ReplayNull:%s, "
      "Equal:%s, XactReplayNull:%s, WalRecvRunning:%s, WalSendAvail:%s, ReplLagSecs:%v, "
      "NumSecondaries:%d}",
      b(s.IsInRecovery), b(s.ReplayPaused), b(s.ReceiveNull), b(s.ReplayNull), b(s.Equal),
      b(s.XactReplayNull), b(s.WalRecvRunning), b(s.WalSendAvail), s.ReplLagSecs, s.NumSecondaries);
}

core::Result<std::string> Replication::statusQuery(sqlgate::DB& db) {
  if (!pg10_.IsKnown()) {
    auto p = statements::ProbePgProc(db, "pg_last_wal_receive_lsn");
    // Only a definite absence selects the pre-10 names: a failed lookup would
    // otherwise make every later fetch fail until restart.
    if (!p) return p.error();
    pg10_.SetBool(p->found);
  }
  static const std::string pg10 = build(kPG10);
  static const std::string pg9 = build(kPG9);
  return statements::QueryPrefix() + (pg10_.IsTrue() ? pg10 : pg9);
}

core::Result<ClusterStatus> Replication::FetchClusterStatus(sqlgate::DB& db) {
  ClusterStatus s;
  s.WalSendAvail = wal_senders_.IsTrue();
  auto q = statusQuery(db);
  if (!q) return q.error();
  sql::NullBool equal;
  sql::NullFloat64 lag;
  auto st = db.QueryRow(*q).Scan(&s.IsInRecovery, &s.ReplayPaused, &s.ReceiveNull, &s.ReplayNull,
                                 &equal, &s.XactReplayNull, &lag);
  if (!st) return st.error();
  s.Equal = equal.Valid ? equal.Bool : s.ReplayNull == s.ReceiveNull;
  s.ReplLagSecs = lag.Valid ? lag.Float64 : 0;

  if (!s.IsInRecovery) {
    s.WalRecvRunning = false;
  } else if (!wal_receiver_view_.IsFalse() && (s.ReceiveNull || s.XactReplayNull || s.ReplLagSecs > 1)) {
    // No transaction replayed within the last second: only the receiver view
    // tells a quiet primary from a lost one. Differing positions do not show
    // a receiver: a standby restarted while its primary is down keeps the
    // received position at the start of its segment, behind the replayed
    // one, until a receiver connects; one without streaming has none.
    auto n = count(db, "pg_stat_wal_receiver");
    if (!n && (wal_receiver_view_.IsTrue() || !statements::IsDefiniteRefusal(n.error()))) return n.error();
    // The detection could not ask: this answer decides the view.
    if (!wal_receiver_view_.IsKnown()) wal_receiver_view_.SetBool(n.ok());
    s.WalRecvRunning = n.ok() ? *n > 0 : true;
  } else {
    s.WalRecvRunning = true;
  }

  s.NumSecondaries = -1;
  if (s.WalSendAvail) {
    auto n = count(db, "pg_stat_replication");
    if (!n) return n.error();
    s.NumSecondaries = *n;
  }
  return s;
}

}  // namespace agents::ri_rizar_oreruru::repl
