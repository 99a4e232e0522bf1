// db_test.cc: the pool and the operations of the SQL layer over the fake driver.
#include "sql/db.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "sql/fake_driver.h"
#include "sql/sql.h"

namespace sql {
namespace {

using sqltest::FakeResultSet;
using sqltest::FakeScript;
using sqltest::FakeState;

class DBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    st = std::make_shared<FakeState>();
    name = sqltest::RegisterFake(st);
    auto d = Open(name, "dsn");
    ASSERT_TRUE(d);
    db = *d;
  }
  void TearDown() override {
    (void)db.Close();
    std::lock_guard lk(st->mu);
    EXPECT_TRUE(st->faults.empty()) << st->faults.front();
    Unregister(name);
  }
  int64_t count(std::string_view needle) {
    auto log = st->Log();
    return std::count_if(log.begin(), log.end(),
                         [&](const std::string& l) { return l.find(needle) != std::string::npos; });
  }
  FakeResultSet set(std::vector<std::string> cols, std::vector<std::vector<Value>> rows) {
    return FakeResultSet{std::move(cols), std::move(rows), std::nullopt};
  }

  std::shared_ptr<FakeState> st;
  std::string name;
  DB db;
};

TEST_F(DBTest, OpenConnectsNothingAndChecksTheDriver) {
  EXPECT_EQ(st->opens, 0);
  auto unknown = Open("nosuch", "x");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "sql: unknown driver \"nosuch\" (not registered)");
  st->refuse_dsn = "bad";
  auto refused = Open(name, "bad");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "fake: bad data source");
  EXPECT_FALSE(Register(name, std::make_shared<sqltest::FakeDriver>(st)));
  ASSERT_TRUE(db.Ping());
  EXPECT_EQ(st->opens, 1);
}

TEST_F(DBTest, PoolReusesAndKeepsAtMostTheIdleLimit) {
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(db.Exec("update t"));
  EXPECT_EQ(st->opens, 1);  // one user at a time: one connection suffices

  // Three result sets held at once need three connections; given back, only
  // two stay idle.
  std::vector<Rows> held;
  for (int i = 0; i < 3; ++i) {
    auto r = db.Query("select 1");
    ASSERT_TRUE(r);
    held.push_back(std::move(*r));
  }
  EXPECT_EQ(db.GetStats().in_use, 3);
  held.clear();
  auto s = db.GetStats();
  EXPECT_EQ(s.idle, 2);
  EXPECT_EQ(s.open, 2);
  EXPECT_EQ(st->closes, 1);

  db.SetMaxIdleConns(0);
  EXPECT_EQ(db.GetStats().open, 0);
  ASSERT_TRUE(db.Exec("update t"));
  EXPECT_EQ(db.GetStats().open, 0);  // closed on give-back
}

TEST_F(DBTest, BadConnectionIsDiscardedAndTheStatementNotRetried) {
  // A retry would run a statement that may already have taken effect twice.
  st->Script("update t", FakeScript{.error = ErrBadConn()});
  ASSERT_TRUE(db.Ping());
  auto r = db.Exec("update t");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrBadConn()));
  EXPECT_EQ(count("EXEC update t"), 1);
  EXPECT_EQ(db.GetStats().open, 0);
  st->Script("update t", FakeScript{});
  ASSERT_TRUE(db.Exec("update t"));
  EXPECT_EQ(st->opens, 2);

  st->Script("select 1", FakeScript{.error = ErrBadConn()});
  auto q = db.Query("select 1");
  ASSERT_FALSE(q);
  EXPECT_EQ(count("QUERY select 1"), 1);
  auto row = db.QueryRow("select 1");
  int64_t x = 0;
  EXPECT_TRUE(row.Scan(&x).error().Is(ErrBadConn()));
  EXPECT_EQ(count("QUERY select 1"), 2);
}

TEST_F(DBTest, PingRetriesOnlyBadConnections) {
  ASSERT_TRUE(db.Ping());
  st->ping_bad = 1;
  ASSERT_TRUE(db.Ping());
  EXPECT_EQ(count("PING"), 3);
  EXPECT_EQ(st->opens, 2);

  st->ping_bad = 3;
  auto p = db.Ping();
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().Is(ErrBadConn()));
  EXPECT_EQ(count("PING"), 6);
  EXPECT_EQ(db.GetStats().open, 0);

  st->open_fail = 1;  // not a bad connection: no retry
  auto refused = db.Ping();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "fake: connection refused");
  EXPECT_EQ(count("PING"), 6);
}

TEST_F(DBTest, ResetSessionSkipsDeadIdleConnections) {
  ASSERT_TRUE(db.Ping());
  st->reset_bad = 1;
  ASSERT_TRUE(db.Exec("update t"));
  EXPECT_EQ(st->opens, 2);
  EXPECT_EQ(count("EXEC update t"), 1);
}

TEST_F(DBTest, SessionSetupRunsFirstOnEveryNewConnection) {
  ASSERT_TRUE(db.Ping());  // opened before the setting: left as it is
  db.SetSessionSetup("set session x");
  ASSERT_TRUE(db.Exec("update t"));
  EXPECT_EQ(count("EXEC set session x"), 0);

  // The connection is lost: the one that replaces it runs the set-up before
  // the statement that needed it.
  st->Script("update t", FakeScript{.error = ErrBadConn()});
  EXPECT_FALSE(db.Exec("update t"));
  st->Script("update t", FakeScript{});
  ASSERT_TRUE(db.Exec("update t"));
  auto log = st->Log();
  auto setup = std::find_if(log.begin(), log.end(),
                            [](const std::string& l) { return l.ends_with(": EXEC set session x"); });
  ASSERT_NE(setup, log.end());
  ASSERT_NE(setup + 1, log.end());
  const std::string conn = setup->substr(0, setup->find(':'));
  EXPECT_EQ(*(setup + 1), conn + ": EXEC update t");
  EXPECT_EQ(count("EXEC set session x"), 1);  // reused, not run again

  // A set-up that fails fails the operation and keeps no connection.
  db.SetMaxIdleConns(0);
  st->Script("set session x", FakeScript{.error = core::Error("fake: permission denied")});
  auto r = db.Exec("update t");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "fake: permission denied");
  EXPECT_EQ(db.GetStats().open, 0);
  EXPECT_EQ(count("EXEC update t"), 3);

  db.SetSessionSetup("");
  ASSERT_TRUE(db.Exec("update t"));
  EXPECT_EQ(count("EXEC set session x"), 2);
}

TEST_F(DBTest, RowsReadScanAndResultSets) {
  st->Script("two", FakeScript{.sets = {set({"a", "b"}, {{int64_t{1}, std::string("x")},
                                                         {int64_t{2}, Value(Null{})}}),
                                        set({"c"}, {{true}})}});
  auto rows = db.Query("two");
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->Columns().value(), (std::vector<std::string>{"a", "b"}));
  auto types = rows->ColumnTypes();
  ASSERT_TRUE(types);
  EXPECT_EQ((*types)[1].database_type_name, "T1");
  EXPECT_EQ((*types)[1].scan_type, ScanType::kText);

  int64_t a = 0;
  NullString b;
  EXPECT_EQ(rows->Scan(&a, &b).error().text(), "sql: Scan called without calling Next");
  ASSERT_TRUE(rows->Next());
  ASSERT_TRUE(rows->Scan(&a, &b));
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b.String, "x");
  EXPECT_EQ(rows->Scan(&a).error().text(), "sql: expected 2 destination arguments in Scan, not 1");
  // A row that does not fit is told by identity: the server answered, so a
  // caller does not ask again as after a lost connection.
  EXPECT_TRUE(rows->Scan(&a).error().Is(ErrScanMismatch()));
  ASSERT_TRUE(rows->Next());
  std::string plain;
  EXPECT_EQ(rows->Scan(&a, &plain).error().text(),
            "sql: Scan error on column index 1, name \"b\": converting NULL to string is "
            "unsupported");
  EXPECT_TRUE(rows->Scan(&a, &plain).error().Is(ErrScanMismatch()));
  ASSERT_TRUE(rows->Scan(&a, &b));
  EXPECT_FALSE(b.Valid);
  EXPECT_FALSE(rows->Next());
  EXPECT_FALSE(rows->IsClosed());  // a further set waits
  ASSERT_TRUE(rows->NextResultSet());
  EXPECT_EQ(rows->Columns().value(), (std::vector<std::string>{"c"}));
  ASSERT_TRUE(rows->Next());
  bool c = false;
  ASSERT_TRUE(rows->Scan(&c));
  EXPECT_TRUE(c);
  EXPECT_FALSE(rows->Next());
  EXPECT_TRUE(rows->IsClosed());
  EXPECT_TRUE(rows->Err());
  EXPECT_EQ(db.GetStats().in_use, 0);
  EXPECT_EQ(rows->Columns().error().text(), "sql: Rows are closed");
}

TEST_F(DBTest, NextResultSetSkipsUnreadRows) {
  st->Script("two", FakeScript{.sets = {set({"a"}, {{int64_t{1}}, {int64_t{2}}}),
                                        set({"b"}, {{int64_t{3}}})}});
  auto rows = db.Query("two");
  ASSERT_TRUE(rows);
  ASSERT_TRUE(rows->NextResultSet());
  ASSERT_TRUE(rows->Next());
  int64_t v = 0;
  ASSERT_TRUE(rows->Scan(&v));
  EXPECT_EQ(v, 3);
  EXPECT_FALSE(rows->NextResultSet());
  EXPECT_TRUE(rows->IsClosed());
}

// Guards the per-column text area that RawBytes targets view, which is made
// only when a scan has such a target: a non-text value must still come out as
// text, in every column, also in a later and wider result set.
TEST_F(DBTest, RawBytesViewTextOfNonTextValues) {
  st->Script("raw", FakeScript{.sets = {set({"a"}, {{int64_t{1}}}),
                                        set({"b", "c", "d"}, {{int64_t{22}, true, Value(Null{})}})}});
  auto rows = db.Query("raw");
  ASSERT_TRUE(rows);
  ASSERT_TRUE(rows->Next());
  int64_t plain = 0;
  ASSERT_TRUE(rows->Scan(&plain));  // no RawBytes target: nothing made
  RawBytes a;
  ASSERT_TRUE(rows->Scan(&a));
  EXPECT_EQ(a.data, "1");
  ASSERT_TRUE(rows->NextResultSet());
  ASSERT_TRUE(rows->Next());
  RawBytes b, c, d;
  ASSERT_TRUE(rows->Scan(&b, &c, &d));
  EXPECT_EQ(b.data, "22");
  EXPECT_EQ(c.data, "true");
  EXPECT_TRUE(d.null);
  EXPECT_FALSE(rows->Next());
  EXPECT_EQ(db.GetStats().in_use, 0);
}

// Guards the single-lock Row scan: a second Scan of a used row reads as
// closed rows, and the connection is back after the first.
TEST_F(DBTest, RowScannedTwiceReportsNoRows) {
  st->Script("one", FakeScript{.sets = {set({"a"}, {{int64_t{7}}})}});
  auto row = db.QueryRow("one");
  int64_t v = 0;
  ASSERT_TRUE(row.Scan(&v));
  EXPECT_EQ(v, 7);
  EXPECT_EQ(db.GetStats().in_use, 0);
  EXPECT_TRUE(row.Scan(&v).error().Is(ErrNoRows()));
  EXPECT_TRUE(row.Close());
}

TEST_F(DBTest, ErrorInsideAResultEndsItAndKeepsTheConnection) {
  FakeResultSet s = set({"a"}, {{int64_t{1}}});
  s.error_after = core::Error("pq: division by zero", "22012");
  st->Script("q", FakeScript{.sets = {s}});
  auto rows = db.Query("q");
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->Next());
  EXPECT_FALSE(rows->Next());
  ASSERT_FALSE(rows->Err());
  EXPECT_EQ(rows->Err().error().code(), "22012");
  EXPECT_EQ(db.GetStats().idle, 1);
}

TEST_F(DBTest, DestructorsGiveConnectionsBackWhenAnExceptionUnwinds) {
  // A poller that throws in the middle of reading must not keep a connection.
  st->Script("q", FakeScript{.sets = {set({"a"}, {{int64_t{1}}, {int64_t{2}}})}});
  try {
    auto rows = db.Query("q");
    ASSERT_TRUE(rows);
    ASSERT_TRUE(rows->Next());
    auto row = db.QueryRow("q");  // never scanned
    auto tx = db.Begin();          // never ended
    ASSERT_TRUE(tx);
    EXPECT_EQ(db.GetStats().in_use, 3);
    throw std::runtime_error("poller failed");
  } catch (const std::runtime_error&) {
  }
  auto s = db.GetStats();
  EXPECT_EQ(s.in_use, 0);
  EXPECT_EQ(count("ROLLBACK"), 1);
  EXPECT_EQ(count("ROWS CLOSE"), 2);
}

TEST_F(DBTest, RowScan) {
  st->Script("one", FakeScript{.sets = {set({"a"}, {{int64_t{7}}, {int64_t{8}}})}});
  st->Script("none", FakeScript{.sets = {set({"a"}, {})}});
  st->Script("fail", FakeScript{.error = core::Error("pq: relation \"x\" does not exist", "42P01")});
  int64_t v = 0;
  ASSERT_TRUE(db.QueryRow("one").Scan(&v));
  EXPECT_EQ(v, 7);
  auto none = db.QueryRow("none").Scan(&v);
  EXPECT_TRUE(none.error().Is(ErrNoRows()));
  EXPECT_EQ(none.error().text(), "sql: no rows in result set");
  auto fail = db.QueryRow("fail");
  EXPECT_EQ(fail.Err().error().code(), "42P01");
  EXPECT_EQ(fail.Scan(&v).error().code(), "42P01");
  RawBytes raw;
  EXPECT_EQ(db.QueryRow("one").Scan(&raw).error().text(),
            "sql: RawBytes isn't allowed on Row.Scan");
  EXPECT_EQ(db.GetStats().in_use, 0);
}

TEST_F(DBTest, ArgumentsReachTheDriverAsTheirKinds) {
  ASSERT_TRUE(db.Exec("insert $1 $2 $3 $4 $5 $6 $7", nullptr, 1, 2.5, true, Bytes{1},
                      "t", Time::Unix(0, 0)));
  EXPECT_EQ(count("EXEC insert $1 $2 $3 $4 $5 $6 $7 null int64 double bool bytes text time"), 1);
  auto bad = db.Exec("insert one $1", uint64_t{1} << 63);
  ASSERT_FALSE(bad);
  EXPECT_EQ(count("insert one"), 0);  // refused before anything was sent
}

TEST_F(DBTest, PreparedStatementsCheckArgumentCountAndFollowConnections) {
  auto stmt = db.Prepare("select $1, $2");
  ASSERT_TRUE(stmt);
  auto wrong = stmt->Exec(1, 2, 3);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "sql: expected 2 arguments, got 3");
  EXPECT_EQ(count("EXEC select"), 0);
  ASSERT_TRUE(stmt->Exec(1, 2));

  // Hold the statement's connection: the next run prepares on a second one.
  auto held = db.Query("select 1");
  ASSERT_TRUE(held);
  ASSERT_TRUE(stmt->Exec(1, 2));
  EXPECT_EQ(count("PREPARE select $1, $2"), 2);
  ASSERT_TRUE(held->Close());

  // Closing closes it on both (idle) connections; later use fails.
  ASSERT_TRUE(stmt->Close());
  EXPECT_EQ(count("STMT CLOSE select $1, $2"), 2);
  EXPECT_TRUE(stmt->Exec(1, 2).error().Is(ErrStmtClosed()));

  // -1: the driver does not know; nothing is checked.
  st->Script("copy t", FakeScript{.num_input = -1});
  auto copy = db.Prepare("copy t");
  ASSERT_TRUE(copy);
  ASSERT_TRUE(copy->Exec(1, 2, 3, 4));
  ASSERT_TRUE(copy->Exec());
  auto rows = copy->Query();
  ASSERT_TRUE(rows);
}

TEST_F(DBTest, StatementClosedWhileItsConnectionIsBusyClosesOnGiveBack) {
  auto stmt = db.Prepare("select $1");
  ASSERT_TRUE(stmt);
  auto rows = stmt->Query(1);  // the statement's connection is now busy
  ASSERT_TRUE(rows);
  ASSERT_TRUE(stmt->Close());
  EXPECT_EQ(count("STMT CLOSE"), 0);
  ASSERT_TRUE(rows->Close());
  EXPECT_EQ(count("STMT CLOSE select $1"), 1);
}

TEST_F(DBTest, TransactionsPassIsolationAndReadOnly) {
  for (int level = 0; level <= 7; ++level) {
    auto tx = db.BeginTx(core::Context::Background(),
                         TxOptions{static_cast<IsolationLevel>(level), level % 2 == 0});
    if (level == 5) {  // the fake, like a real driver, refuses some levels
      ASSERT_FALSE(tx);
      EXPECT_EQ(tx.error().text(), "fake: isolation level not supported: 5");
      continue;
    }
    ASSERT_TRUE(tx) << level;
    ASSERT_TRUE(tx->Commit());
    EXPECT_EQ(count(core::Sprintf("BEGIN iso=%d ro=%t", level, level % 2 == 0)), 1);
  }
  EXPECT_EQ(count("COMMIT"), 7);
  EXPECT_EQ(db.GetStats().in_use, 0);
  EXPECT_EQ(IsolationLevelName(IsolationLevel::kSnapshot), "Snapshot");
}

TEST_F(DBTest, TransactionRunsOnOneConnectionAndEndsItsRows) {
  st->Script("q", FakeScript{.sets = {set({"a"}, {{int64_t{1}}, {int64_t{2}}})}});
  auto tx = db.Begin();
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->Exec("update t"));
  auto rows = tx->Query("q");
  ASSERT_TRUE(rows);
  ASSERT_TRUE(rows->Next());
  // The connection is reading the rows' response: another statement must not
  // interleave with it.
  auto busy = tx->Exec("update t");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().text(), "sql: a Rows of this transaction is still open");
  ASSERT_TRUE(tx->Commit());
  EXPECT_FALSE(rows->Next());
  EXPECT_TRUE(rows->Err().error().Is(ErrTxDone()));
  EXPECT_TRUE(tx->Commit().error().Is(ErrTxDone()));
  EXPECT_TRUE(tx->Rollback().error().Is(ErrTxDone()));
  EXPECT_TRUE(tx->Exec("update t").error().Is(ErrTxDone()));
  EXPECT_EQ(st->opens, 1);
  EXPECT_EQ(db.GetStats().in_use, 0);
}

TEST_F(DBTest, TransactionStatementsEndWithTheTransaction) {
  st->Script("COPY t FROM STDIN", FakeScript{.num_input = -1});
  Stmt kept;
  {
    auto tx = db.Begin();
    ASSERT_TRUE(tx);
    auto copy = tx->Prepare("COPY t FROM STDIN");
    ASSERT_TRUE(copy);
    ASSERT_TRUE(copy->Exec("a", 1));
    ASSERT_TRUE(copy->Exec());
    kept = std::move(*copy);
    ASSERT_TRUE(tx->Commit());
  }
  EXPECT_EQ(count("STMT CLOSE COPY t FROM STDIN"), 1);
  EXPECT_TRUE(kept.Exec().error().Is(ErrStmtClosed()));
}

TEST_F(DBTest, FailedBeginAndCommitGiveTheConnectionBack) {
  auto tx = db.Begin();
  ASSERT_TRUE(tx);
  st->Script("boom", FakeScript{.error = ErrBadConn()});
  EXPECT_FALSE(tx->Exec("boom"));
  auto c = tx->Commit();
  EXPECT_TRUE(c.error().Is(ErrBadConn()));
  auto s = db.GetStats();
  EXPECT_EQ(s.in_use, 0);
  EXPECT_EQ(s.open, 0);  // the bad connection was discarded
}

// A transaction names its session: the same for a connection the pool gives
// again, another for the one it opens after a dead one (also one it skipped
// as dead when giving it out), none once the transaction has ended.
TEST_F(DBTest, TransactionNamesItsConnection) {
  auto id = [&]() -> uint64_t {
    auto tx = db.Begin();
    if (!tx) return 0;
    const uint64_t n = tx->ConnID();
    EXPECT_TRUE(tx->Rollback());
    EXPECT_EQ(tx->ConnID(), 0u) << "ended";
    return n;
  };
  const uint64_t first = id();
  EXPECT_NE(first, 0u);
  EXPECT_EQ(id(), first) << "the idle connection again";
  st->reset_bad = 1;
  const uint64_t second = id();
  EXPECT_NE(second, 0u);
  EXPECT_NE(second, first) << "a new connection in place of a dead one";
  EXPECT_EQ(st->opens, 2);
  auto other = Open(name, "dsn");
  ASSERT_TRUE(other);
  auto tx = other->Begin();
  ASSERT_TRUE(tx);
  EXPECT_NE(tx->ConnID(), first) << "unique across handles";
  EXPECT_NE(tx->ConnID(), second);
  EXPECT_TRUE(tx->Rollback());
  (void)other->Close();
}

TEST_F(DBTest, ClosedDatabaseRefusesAndClosesBusyConnectionsOnGiveBack) {
  auto rows = db.Query("select 1");
  ASSERT_TRUE(rows);
  ASSERT_TRUE(db.Close());
  EXPECT_TRUE(db.Exec("x").error().Is(ErrDBClosed()));
  EXPECT_EQ(st->closes, 0);
  ASSERT_TRUE(rows->Close());
  EXPECT_EQ(st->closes, 1);
  DB none;
  EXPECT_TRUE(none.Ping().error().Is(ErrDBClosed()));
}

TEST_F(DBTest, ManyTasksShareThePoolOneUserPerConnection) {
  st->Script("q", FakeScript{.sets = {set({"a"}, {{int64_t{1}}, {int64_t{2}}})}});
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto rows = db.Query("q");
        if (!rows) continue;
        int64_t v = 0;
        while (rows->Next()) (void)rows->Scan(&v);
        (void)db.Exec("update t");
        if (auto tx = db.Begin()) (void)tx->Commit();
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(db.GetStats().in_use, 0);
  EXPECT_LE(db.GetStats().idle, 2);
}

}  // namespace
}  // namespace sql
