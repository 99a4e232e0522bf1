// explain.cc: one EXPLAIN, its blacklist, and which statements qualify.
#include "agents/ri-rizar-oreruru/explain/explain.h"

#include "core/digest/flags.h"
#include "core/digest/pgsql/pgsql.h"
#include "core/format.h"
#include "core/ident/ident.h"
#include "pq/error.h"

namespace agents::ri_rizar_oreruru::explain {

namespace sketch = core::stats::sketch;

const core::Error& ErrBlacklisted() {
  static const core::Error e = core::Error::Sentinel("blacklisted database or query");
  return e;
}

const core::Error& ErrExplainUnsupported() {
  static const core::Error e =
      core::Error::Sentinel("postgres server does not support EXPLAIN (VERBOSE, FORMAT JSON)");
  return e;
}

const core::Error& ErrConnectionFailed() {
  static const core::Error e = core::Error::Sentinel("connection to the database failed");
  return e;
}

const core::Error& ErrPlanTooLarge() {
  static const core::Error e = core::Error::Sentinel("plan over the size limit");
  return e;
}

namespace {

// A server that answered with no plan at all.
const core::Error& errEmptyPlan() {
  static const core::Error e = core::Error::Sentinel("unexpected EOF");
  return e;
}

core::Error planTooLarge(size_t bytes) {
  return ErrPlanTooLarge().WrapAs(core::Sprintf("plan of %d bytes over the size limit of %d bytes",
                                                bytes, kMaxPlanBytes));
}

}  // namespace

Explainer::Explainer(std::string query_prefix)
    : prefix_(std::move(query_prefix)),
      blacklist_(sketch::lastseen32p::NewSketch(kBlacklistCapacity)) {}

uint64_t Explainer::DatabaseKey(std::string_view database) {
  return core::ident::IDFromString(database);
}

uint64_t Explainer::StatementKey(uint64_t query_id, std::string_view database) {
  return query_id ^ core::ident::IDFromString(database);
}

bool Explainer::Blocked(uint64_t key, uint32_t now) const {
  auto seen = blacklist_->Lookup(key);
  // Unsigned, as the times are: early in the epoch nothing is blocked.
  return seen.certainty == sketch::lastseen32p::kDefinitelySeen &&
         seen.time > now - kBlacklistSeconds;
}

void Explainer::Record(uint64_t key, uint32_t now) { blacklist_->Update(key, now); }

bool RefusesExplainItself(const pq::Error& e, size_t own_chars) {
  if (e.Code != "42601" || e.Position.empty()) return false;
  size_t at = 0;
  for (char c : e.Position) {
    if (c < '0' || c > '9' || at > own_chars) return false;
    at = at * 10 + static_cast<size_t>(c - '0');
  }
  return at >= 1 && at <= own_chars;
}

core::Result<sqlgate::Tx> Explainer::begin(sqlgate::DB& db) {
  auto tx = db.BeginTx({.read_only = true, .prefix = prefix_});
  if (!tx || lock_bound_refused_.load()) return tx;
  // SET LOCAL: the bound ends with the transaction, like all else in it.
  auto set = tx->Exec(prefix_ + core::Sprintf("SET LOCAL lock_timeout = %d", kExplainLockTimeoutMs));
  if (set) return tx;
  (void)tx->Rollback();
  // undefined_object: a server without the setting, which explains as before,
  // its waits bounded by the statement timeout alone. Anything else fails
  // this EXPLAIN as a failed BEGIN would.
  const auto* pe = set.error().As<pq::Error>();
  if (pe == nullptr || pe->Code != "42704") return set.error();
  lock_bound_refused_.store(true);
  return db.BeginTx({.read_only = true, .prefix = prefix_});
}

const core::Error& ErrUnknownRole() {
  static const core::Error e =
      core::Error::Sentinel("the statement's role is not known: not explained on a superuser's connection");
  return e;
}

namespace {

// True when a failure before the EXPLAIN was sent came from its connection:
// no answer from the server (a lost or refused connection, or one the pool
// retired), a session the server ended or would not start (FATAL:
// terminated, shutting down, no slot left, the database closed to
// connections), or a connection failure it reported (08). An empty plan and
// a statement of no known role are the explainer's own verdicts. Once the
// EXPLAIN is out, the same words are mostly the statement's own doing (a
// planner fault that takes the server down, a function folded while planning
// that ends its session, a text the protocol cannot carry): those are held
// against it.
bool connectionFailed(const core::Error& err) {
  if (err.Is(errEmptyPlan()) || err.Is(ErrUnknownRole())) return false;
  const auto* pe = err.As<pq::Error>();
  if (pe == nullptr) return true;
  return pe->Fatal() || pe->Code.Class().str() == "08";
}

}  // namespace

core::Status Explainer::planAs(sqlgate::Tx& tx, std::string_view user) {
  // Planning runs the statement's immutable functions (and stable ones, for
  // estimates) with the rights of the role that plans. On a superuser's
  // connection a function that any role may write, in a statement of its own
  // that got sampled, would run as a superuser: read the server's files, end
  // other sessions, call programs through what a read-only transaction still
  // allows. The plan is made as the role that ran the statement, whose rights
  // it has anyway. Other roles plan as themselves: they may become no other
  // role. "none" would set the role back to the superuser's; "unknown_user"
  // is the sniffer's sample whose role the client cache could not fill.
  //
  // Whether the session is a superuser's is the login role's, so it is asked
  // once per connection rather than in every EXPLAIN's transaction (a
  // statement more per plan, mostly on the connections that never switch);
  // and again on a connection the pool opened in place of a lost one.
  const uint64_t conn = tx.ConnID();
  if (conn == 0 || conn != superuser_conn_) {
    std::string su;
    if (auto st = tx.QueryRow(prefix_ + "SELECT current_setting('is_superuser')").Scan(&su); !st) {
      return st.error();
    }
    superuser_ = su == "on";
    superuser_conn_ = conn;
  }
  if (!superuser_) return core::Ok();
  if (user.empty() || user == "none" || user == "unknown_user") return ErrUnknownRole();
  std::string as;
  return tx.QueryRow(prefix_ + "SELECT set_config('role', $1, true)", std::string(user)).Scan(&as);
}

Explainer::Outcome Explainer::ExplainQuery(sqlgate::DB& db, uint64_t query_id,
                                           std::string_view text, std::string_view database,
                                           std::string_view user, bool redact, uint32_t now) {
  Outcome out;
  uint64_t key = StatementKey(query_id, database);
  if (Blocked(key, now)) {
    out.status = ErrBlacklisted();
    return out;
  }

  // The extended protocol: Parse refuses text holding more than one command,
  // so a lexing difference between the digester and the server can never run
  // a second statement under the agent's role. No ANALYZE: the sampled
  // statement itself is not executed.
  //
  // Planning still runs code: the server calls an immutable function with
  // constant arguments (and a stable one, for estimates) while it plans, under
  // the agent's role. Such a function may change session settings
  // (default_transaction_read_only, statement_timeout, role, search_path) that
  // would then hold for every later EXPLAIN on this connection, so that the
  // next sampled text could write as the agent. The EXPLAIN therefore runs in
  // a read-only transaction that is always rolled back, which undoes whatever
  // planning changed. Its lock waits are short (kExplainLockTimeoutMs).
  std::string bytes;
  bool sent = false;  // the EXPLAIN itself went out
  core::Status st = [&]() -> core::Status {
    auto tx = begin(db);
    if (!tx) return tx.error();
    if (auto as = planAs(*tx, user); !as) {
      (void)tx->Rollback();
      return as;
    }
    sent = true;
    std::string sql = prefix_;
    sql.append(kExplainWords);
    sql.append(text);
    core::Status scanned = [&]() -> core::Status {
      auto stmt = tx->Prepare(sql);
      if (!stmt) return stmt.error();
      core::Status s = stmt->QueryRow().Scan(&bytes);
      (void)stmt->Close();
      return s;
    }();
    // A rollback that fails leaves the connection marked bad: the pool drops
    // that session rather than use it again.
    (void)tx->Rollback();
    if (!scanned) return scanned;
    if (bytes.empty()) return errEmptyPlan();
    return core::Ok();
  }();
  if (!st) {
    // Held against the statement for the hour, a lost session or a refused
    // new one (a server restarting or out of connection slots) would cost its
    // plans for a failure that has mostly passed by its next sample, and tell
    // the service that the statement failed with the connection's error.
    if (!sent && connectionFailed(st.error())) {
      out.status = ErrConnectionFailed().WrapAs(st.error().text());
      return out;
    }
    const auto* pe = st.error().As<pq::Error>();
    // An EXPLAIN that gave way to an application's lock (lock_not_available,
    // from the bound set in begin) says nothing about the statement: the
    // lock may be gone a moment later, and an hour without plans for it
    // would be the price of a short DDL. The next sample tries again; each
    // try waits at most that bound.
    if (pe == nullptr || pe->Code != "55P03") Record(key, now);
    if (pe != nullptr) {
      out.explain_error = api_client::ExplainError{
          .Code = 0, .CodeStr = pe->Code.str(), .Message = pe->Code.str() + " - " + pe->Message};
      if (!Succeeded() && RefusesExplainItself(*pe, prefix_.size() + kExplainWords.size())) {
        out.status = ErrExplainUnsupported();
        return out;
      }
    }
    out.status = st.error();
    return out;
  }

  // The server's answer is bounded, before it is parsed (the parsed form takes
  // several times its memory); the compact document made of it is shorter.
  if (bytes.size() > kMaxPlanBytes) {
    Record(key, now);
    out.status = planTooLarge(bytes.size());
    return out;
  }
  auto plan = ParsePlan(bytes);
  if (!plan) {
    out.status = plan.error();
    return out;
  }
  if (redact) RemovePII(&*plan);
  auto doc = PlanDocument(*plan);
  if (!doc) {
    out.status = doc.error();
    return out;
  }
  succeeded_.store(true);
  // Redaction keeps "Node Type" and "Plans", so the answer is the same.
  out.insights = AnalyzePlan(*plan);
  out.plan = std::move(*doc);
  return out;
}

Explainability::Explainability(int64_t capacity)
    : explainable_(sketch::set::NewSketch(capacity)),
      unexplainable_(sketch::set::NewSketch(capacity)) {}

bool Explainability::CanExplain(std::string_view text, uint64_t query_id) {
  if (query_id == 0) return false;
  if (explainable_->Lookup(query_id) == sketch::set::kDefinitelySeen) {
    explainable_->Update(query_id);
    return true;
  }
  if (unexplainable_->Lookup(query_id) == sketch::set::kDefinitelySeen) {
    unexplainable_->Update(query_id);
    return false;
  }
  std::string copy(text);  // the digester writes into its input
  auto d = core::digest::pgsql::TweakedDigest(copy, core::digest::Flag::digestNoTruncation, 0);
  bool ok = !d.truncated &&
            (d.verb == "select" || d.verb == "insert" || d.verb == "update" ||
             d.verb == "delete" || d.verb == "with") &&
            text.find('$') == std::string_view::npos &&
            d.digest.find(';') == std::string_view::npos;
  (ok ? explainable_ : unexplainable_)->Update(query_id);
  return ok;
}

}  // namespace agents::ri_rizar_oreruru::explain
