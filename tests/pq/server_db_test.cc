// server_db_test.cc: the driver through the generic SQL layer on the fixture
// cluster: a retired connection is replaced, one that only heard notices or
// notifications while idle is kept, and Open refuses a data source whose
// settings do not resolve.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "pq/driver.h"
#include "pq/error.h"
#include "pq/fixture.h"
#include "sql/sql.h"

namespace pq {
namespace {

using pqtest::Env;

TEST(ServerDBTest, TerminatedBackendThenAFreshConnection) {
  PQTEST_NEED_FIXTURE();
  RegisterDriver();
  auto db = sql::Open("postgres", pqtest::FixtureDsn(Env("RR_PG_SUPERUSER")));
  ASSERT_TRUE(db.ok()) << db.error().text();
  db->SetMaxIdleConns(1);
  int64_t first = 0;
  ASSERT_TRUE(db->QueryRow("select pg_backend_pid()").Scan(&first).ok());
  int64_t killed = 0;
  auto st = db->QueryRow("select pg_terminate_backend(pg_backend_pid())::int").Scan(&killed);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(sql::ErrBadConn())) << st.error().text();
  int64_t second = 0;
  auto again = db->QueryRow("select pg_backend_pid()").Scan(&second);
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_NE(first, second);
  EXPECT_TRUE(db->Ping().ok());
  (void)db->Close();
}

// A backend ended while its connection sat idle in the pool (terminated,
// or the server restarted) has left its FATAL message and the end of the
// stream on the socket: the pool sees that before sending anything and gives
// the statement a new connection, in the clear and over TLS.
TEST(ServerDBTest, IdleConnectionEndedByTheServerIsReplacedBeforeUse) {
  PQTEST_NEED_FIXTURE();
  RegisterDriver();
  const bool tls = !Env("RR_TLS_CA").empty();
  auto admin = sql::Open("postgres", pqtest::FixtureDsn(Env("RR_PG_SUPERUSER")));
  ASSERT_TRUE(admin.ok()) << admin.error().text();
  for (const std::string mode : {"sslmode=disable", "sslmode=require"}) {
    if (mode == "sslmode=require" && !tls) continue;
    SCOPED_TRACE(mode);
    auto db = sql::Open("postgres", pqtest::FixtureDsn(Env("RR_PG_SUPERUSER"), "", mode));
    ASSERT_TRUE(db.ok()) << db.error().text();
    int64_t first = 0;
    ASSERT_TRUE(db->QueryRow("select pg_backend_pid()").Scan(&first).ok());
    bool ended = false;
    // Waits (up to 5 s) until the backend is gone.
    ASSERT_TRUE(admin->QueryRow("select pg_terminate_backend($1::int, 5000)", first).Scan(&ended).ok());
    ASSERT_TRUE(ended);
    int64_t second = 0;
    auto st = db->QueryRow("select pg_backend_pid()").Scan(&second);
    ASSERT_TRUE(st.ok()) << st.error().text();
    EXPECT_NE(first, second);
    EXPECT_EQ(db->GetStats().open, 1);
    // A connection the server left alone is reused as before.
    int64_t third = 0;
    ASSERT_TRUE(db->QueryRow("select pg_backend_pid()").Scan(&third).ok());
    EXPECT_EQ(third, second);
    (void)db->Close();
  }
  (void)admin->Close();
}

// What a live server sends an idle session unasked is no sign of its end:
// a notification of a LISTEN, or the debug notices of a session whose role
// sets client_min_messages to a debug level when other sessions change the
// catalogue (its cache catch-up). The pool keeps that connection (each such
// message once cost a new session), in the clear and over TLS; a session
// ended after such messages is still replaced.
TEST(ServerDBTest, IdleConnectionThatOnlyHeardUnaskedMessagesIsKept) {
  PQTEST_NEED_FIXTURE();
  RegisterDriver();
  struct Case {
    const char* name;
    const char* options;  // extra settings of the pooled connection
    const char* setup;    // run on the pooled connection first; empty: none
    bool churn;           // another session changes the catalogue first
    const char* trigger;  // run by another session; $1 is the pooled backend
    bool same_session;
  };
  const Case cases[] = {
      {"notification", "", "LISTEN rr_idle_unasked", false, "SELECT pg_notify('rr_idle_unasked', $1::text)",
       true},
      {"debug notices of a catch-up", "options='-c client_min_messages=debug5'", "", true, "SELECT $1::int", true},
      {"notification, then the session ended", "", "LISTEN rr_idle_unasked", false,
       "SELECT pg_notify('rr_idle_unasked', ''), pg_terminate_backend($1::int, 5000)", false},
  };
  const bool tls = !Env("RR_TLS_CA").empty();
  for (const Case& c : cases) {
    for (const std::string mode : {"sslmode=disable", "sslmode=require"}) {
      if (mode == "sslmode=require" && !tls) continue;
      SCOPED_TRACE(std::string(c.name) + ", " + mode);
      auto db = sql::Open("postgres", pqtest::FixtureDsn(Env("RR_PG_SUPERUSER"), "", mode + " " + c.options));
      ASSERT_TRUE(db.ok()) << db.error().text();
      db->SetMaxIdleConns(1);
      if (*c.setup != 0) {
        ASSERT_TRUE(db->Exec(c.setup).ok());
      }
      int64_t first = 0;
      ASSERT_TRUE(db->QueryRow("select pg_backend_pid()").Scan(&first).ok());
      {
        // A session of its own: its temporary tables go with it.
        auto other = sql::Open("postgres", pqtest::FixtureDsn(Env("RR_PG_SUPERUSER")));
        ASSERT_TRUE(other.ok()) << other.error().text();
        if (c.churn) {
          // Enough catalogue changes to run the idle session's invalidation
          // queue past the point where the server makes it catch up.
          ASSERT_TRUE(other->Exec("DO $$ BEGIN FOR i IN 1..3000 LOOP EXECUTE 'CREATE TEMP TABLE "
                                  "rr_unasked_' || i || ' (a int)'; END LOOP; END $$")
                          .ok());
        }
        auto r = other->Exec(c.trigger, first);
        ASSERT_TRUE(r.ok()) << r.error().text();
        (void)other->Close();
      }
      // The idle backend answers at once; a second is ample for its messages
      // to reach the socket before the pool looks at it.
      std::this_thread::sleep_for(std::chrono::seconds(1));
      int64_t second = 0;
      auto st = db->QueryRow("select pg_backend_pid()").Scan(&second);
      ASSERT_TRUE(st.ok()) << st.error().text();
      if (c.same_session) {
        EXPECT_EQ(second, first);
      } else {
        EXPECT_NE(second, first);
      }
      EXPECT_EQ(db->GetStats().open, 1);
      (void)db->Close();
    }
  }
}

// A statement outside any transaction of the pool's that leaves the server
// in a transaction block (its ReadyForQuery says 'T' or 'E') must not be
// pooled: the next user's statements would run inside that block, with its
// settings and snapshot, or be refused as part of the failed transaction.
TEST(ServerDBTest, ConnectionLeftInATransactionBlockIsNotPooled) {
  PQTEST_NEED_FIXTURE();
  RegisterDriver();
  struct Case {
    const char* name;
    const char* stray;  // run through the pool outside a transaction
    bool stray_fails;
    bool rows = false;  // run as a query whose rows are closed after the first
  };
  const Case cases[] = {
      {"open block", "BEGIN; SET LOCAL application_name = 'rr_stray'", false},
      {"rows not drained", "BEGIN; SET LOCAL application_name = 'rr_stray'; SELECT generate_series(1, 100000)",
       false, true},
      {"failed block", "BEGIN; SET LOCAL application_name = 'rr_stray'; SELECT 1/0", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = sql::Open("postgres", pqtest::FixtureDsn(Env("RR_PG_SUPERUSER"), "", "application_name=rr_pool"));
    ASSERT_TRUE(db.ok()) << db.error().text();
    db->SetMaxIdleConns(1);
    if (c.rows) {
      auto rows = db->Query(c.stray);
      ASSERT_TRUE(rows.ok()) << rows.error().text();
      EXPECT_TRUE(rows->Next());
      EXPECT_TRUE(rows->Close().ok());
    } else {
      auto r = db->Exec(c.stray);
      EXPECT_EQ(r.ok(), !c.stray_fails) << (r.ok() ? "" : r.error().text());
    }
    std::string name;
    auto st = db->QueryRow("select current_setting('application_name')").Scan(&name);
    EXPECT_TRUE(st.ok()) << st.error().text();
    EXPECT_EQ(name, "rr_pool");
    EXPECT_EQ(db->GetStats().open, 1);
    (void)db->Close();
  }
}

// A transaction ended with a copy still open closes its statements first:
// the copy is finished before a statement prepared earlier is closed (that
// Close inside the copy's data would be refused and leave the statement on
// the server), and the copied rows are committed.
TEST(ServerDBTest, CommitWithACopyOpenFinishesItAndClosesEveryStatement) {
  PQTEST_NEED_FIXTURE();
  RegisterDriver();
  auto db = sql::Open("postgres", pqtest::FixtureDsn(Env("RR_PG_SUPERUSER")));
  ASSERT_TRUE(db.ok()) << db.error().text();
  db->SetMaxIdleConns(1);
  ASSERT_TRUE(db->Exec("create temp table ccs (a int)").ok());
  auto tx = db->Begin();
  ASSERT_TRUE(tx.ok()) << tx.error().text();
  auto earlier = tx->Prepare("select $1::int");
  ASSERT_TRUE(earlier.ok()) << earlier.error().text();
  auto copy = tx->Prepare("copy ccs from stdin");
  ASSERT_TRUE(copy.ok()) << copy.error().text();
  ASSERT_TRUE(copy->Exec(int64_t{7}).ok());
  auto st = tx->Commit();
  ASSERT_TRUE(st.ok()) << st.error().text();
  // The one pooled connection: the temporary table and the statements live
  // in its session.
  int64_t sum = 0;
  ASSERT_TRUE(db->QueryRow("select coalesce(sum(a), 0)::int from ccs").Scan(&sum).ok());
  EXPECT_EQ(sum, 7);
  int64_t prepared = -1;
  ASSERT_TRUE(db->QueryRow("select count(*)::int from pg_prepared_statements").Scan(&prepared).ok());
  EXPECT_EQ(prepared, 0) << "a statement left on the server";
  (void)db->Close();
}

// A statement of the transaction closed (or dropped) while a copy runs
// cannot send its Close then, since it would land inside the copy's data:
// it is closed on the server when the transaction ends, not left there for
// the life of the connection, and the copied rows are committed.
TEST(ServerDBTest, StatementClosedDuringACopyIsClosedWhenTheTransactionEnds) {
  PQTEST_NEED_FIXTURE();
  RegisterDriver();
  for (const bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "commit" : "rollback");
    auto db = sql::Open("postgres", pqtest::FixtureDsn(Env("RR_PG_SUPERUSER")));
    ASSERT_TRUE(db.ok()) << db.error().text();
    db->SetMaxIdleConns(1);
    ASSERT_TRUE(db->Exec("create temp table scs (a int)").ok());
    auto tx = db->Begin();
    ASSERT_TRUE(tx.ok()) << tx.error().text();
    auto closed = tx->Prepare("select $1::int");
    ASSERT_TRUE(closed.ok()) << closed.error().text();
    std::optional<sql::Stmt> dropped;
    {
      auto s = tx->Prepare("select $1::text");
      ASSERT_TRUE(s.ok()) << s.error().text();
      dropped.emplace(std::move(*s));
    }
    auto copy = tx->Prepare("copy scs from stdin");
    ASSERT_TRUE(copy.ok()) << copy.error().text();
    ASSERT_TRUE(copy->Exec(int64_t{7}).ok());
    auto st = closed->Close();
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().Is(ErrCopyInProgress())) << st.error().text();
    EXPECT_TRUE(closed->Exec(int64_t{1}).error().Is(sql::ErrStmtClosed()));
    dropped.reset();
    ASSERT_TRUE(copy->Exec(int64_t{8}).ok()) << "the copy goes on";
    st = commit ? tx->Commit() : tx->Rollback();
    ASSERT_TRUE(st.ok()) << st.error().text();
    int64_t sum = 0;
    ASSERT_TRUE(db->QueryRow("select coalesce(sum(a), 0)::int from scs").Scan(&sum).ok());
    EXPECT_EQ(sum, commit ? 15 : 0);
    int64_t prepared = -1;
    ASSERT_TRUE(db->QueryRow("select count(*)::int from pg_prepared_statements").Scan(&prepared).ok());
    EXPECT_EQ(prepared, 0) << "a statement left on the server";
    (void)db->Close();
  }
}

TEST(ServerDBTest, OpenRefusesBadSettingsBeforeConnecting) {
  RegisterDriver();
  auto db = sql::Open("postgres", "postgres://h/d?%zz");
  // A malformed query pair is dropped; a bad scheme-less string is refused.
  EXPECT_TRUE(db.ok());
  auto bad = sql::Open("postgres", "host db");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "missing \"=\" after \"host\" in connection info string\"");
}

}  // namespace
}  // namespace pq
