// server_query_test.cc: query execution against the fixture cluster: result
// sets, parameters, errors that keep the connection, errors that retire it,
// transactions, cancellation, the parameter limit and the liveness check.
#include <gtest/gtest.h>

#include <chrono>
#include <system_error>

#include "pq/connect.h"
#include "pq/error.h"
#include "pq/fixture.h"
#include "pq/pqtest_util.h"
#include "pq/rows.h"
#include "pq/stmt.h"
#include "testlib/nothreads/no_threads.h"

namespace pq {
namespace {

using pqtest::Env;
using pqtest::FixtureDsn;
using pqtest::QueryAll;
using pqtest::QueryOne;
using Table = std::vector<std::vector<std::string>>;

std::unique_ptr<Conn> open(const std::string& extra = "") {
  auto cn = DialOpen(NewDefaultDialer(), FixtureDsn(Env("RR_PG_SUPERUSER"), "", extra));
  if (!cn) {
    ADD_FAILURE() << cn.error().text();
    return nullptr;
  }
  return std::move(*cn);
}

TEST(ServerQueryTest, TwoResultSetsFromOneSimpleQuery) {
  PQTEST_NEED_FIXTURE();
  auto cn = open();
  ASSERT_TRUE(cn);
  auto rows = cn->Query(core::Context::Background(), "select 1 as a, 'x' as b; select 2 as c", {});
  ASSERT_TRUE(rows.ok()) << rows.error().text();
  auto& r = **rows;
  EXPECT_EQ(r.Columns(), (std::vector<std::string>{"a", "b"}));
  std::vector<sql::Value> dest(2);
  ASSERT_TRUE(*r.Next(dest));
  EXPECT_EQ(pqtest::Text(dest[0]), "1");
  EXPECT_EQ(pqtest::Text(dest[1]), "x");
  EXPECT_FALSE(*r.Next(dest));
  EXPECT_TRUE(r.HasNextResultSet());
  ASSERT_TRUE(*r.NextResultSet());
  EXPECT_EQ(r.Columns(), (std::vector<std::string>{"c"}));
  std::vector<sql::Value> one(1);
  ASSERT_TRUE(*r.Next(one));
  EXPECT_EQ(pqtest::Text(one[0]), "2");
  EXPECT_FALSE(*r.Next(one));
  EXPECT_FALSE(r.HasNextResultSet());
  EXPECT_TRUE(r.Close().ok());
  // Close of an unread several-statement query reads through every set.
  auto again = cn->Query(core::Context::Background(), "select 1; select 2; select 3", {});
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE((*again)->Close().ok());
  EXPECT_EQ(*QueryOne(*cn, "select 'next'"), "next");
}

// A COPY FROM STDIN after rows of the same query text: the rows fail the
// copy, the server ends it, and the connection serves the next statement
// (the server waited for copy data and Close for the rest of the response).
TEST(ServerQueryTest, CopyFromStdinAfterRowsEndsAndKeepsTheConnection) {
  PQTEST_NEED_FIXTURE();
  auto cn = open();
  ASSERT_TRUE(cn);
  ASSERT_TRUE(cn->Exec(core::Context::Background(), "create temp table ct (a int)", {}).ok());
  // Only a client that never fails the copy meets this limit.
  cn->c->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(60));
  auto rows = cn->Query(core::Context::Background(), "select 1; copy ct from stdin", {});
  ASSERT_TRUE(rows.ok()) << rows.error().text();
  std::vector<sql::Value> dest(1);
  ASSERT_TRUE(*(*rows)->Next(dest));
  EXPECT_FALSE((*rows)->Next(dest).ok());
  auto st = (*rows)->Close();
  ASSERT_FALSE(st.ok());
  const Error* pe = st.error().As<Error>();
  ASSERT_NE(pe, nullptr) << st.error().text();
  EXPECT_EQ(pe->Code.Name(), "query_canceled");
  EXPECT_FALSE(cn->Bad());
  EXPECT_EQ(*QueryOne(*cn, "select count(*) from ct"), "0");
}

TEST(ServerQueryTest, ParameterisedQueries) {
  PQTEST_NEED_FIXTURE();
  auto cn = open();
  ASSERT_TRUE(cn);
  auto t = QueryAll(*cn, "select $1::int8 + 1, $2::text || '!', $3::bool, $4::float8, $5::int4, $6::bytea, $7::uuid",
                    {sql::Value(int64_t{41}), sql::Value(std::string("hi")), sql::Value(true), sql::Value(0.5),
                     sql::Value(sql::Null{}), sql::Value(sql::Bytes{0, 1, 0xff}),
                     sql::Value(std::string("a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"))});
  ASSERT_TRUE(t.ok()) << t.error().text();
  EXPECT_EQ(*t, (Table{{"42", "hi!", "true", "0.5", "NULL", std::string("\0\1\xff", 3),
                        "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"}}));
  // The same through the single-exchange binary-parameters mode.
  auto bin = open("binary_parameters=yes");
  ASSERT_TRUE(bin);
  auto b = QueryAll(*bin, "select $1::int8 + 1, $2::bytea, $3::text",
                    {sql::Value(int64_t{41}), sql::Value(sql::Bytes{0, 1, 0xff}), sql::Value(std::string("x"))});
  ASSERT_TRUE(b.ok()) << b.error().text();
  EXPECT_EQ(*b, (Table{{"42", std::string("\0\1\xff", 3), "x"}}));
  auto e = bin->Exec(core::Context::Background(), "select $1::int", std::vector<sql::Value>{int64_t{1}});
  ASSERT_TRUE(e.ok()) << e.error().text();
  EXPECT_EQ(*e->RowsAffected(), 1);
}

TEST(ServerQueryTest, MissingTableKeepsTheConnection) {
  PQTEST_NEED_FIXTURE();
  auto cn = open();
  ASSERT_TRUE(cn);
  for (std::vector<sql::Value> args : {std::vector<sql::Value>{}, std::vector<sql::Value>{int64_t{1}}}) {
    std::string q = args.empty() ? "select * from no_such_table" : "select * from no_such_table where 1 = $1";
    auto r = cn->Query(core::Context::Background(), q, args);
    ASSERT_FALSE(r.ok());
    ASSERT_NE(r.error().As<Error>(), nullptr);
    EXPECT_EQ(r.error().As<Error>()->Code.str(), "42P01");
    EXPECT_EQ(r.error().text(), "pq: relation \"no_such_table\" does not exist");
    EXPECT_FALSE(cn->Bad());
    EXPECT_EQ(*QueryOne(*cn, "select 'still here'"), "still here");
  }
  // An error in the middle of a result: the rows before it arrive, then the error.
  auto rows = cn->Query(core::Context::Background(), "select 1/(2-g) from generate_series(1,3) g", {});
  ASSERT_TRUE(rows.ok());
  std::vector<sql::Value> d(1);
  EXPECT_TRUE(*(*rows)->Next(d));
  auto err = (*rows)->Next(d);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().code(), "22012");
  EXPECT_TRUE((*rows)->Close().ok());
  EXPECT_EQ(*QueryOne(*cn, "select 'ok'"), "ok");
}

TEST(ServerQueryTest, TerminatedBackendIsABadConnection) {
  PQTEST_NEED_FIXTURE();
  auto cn = open();
  ASSERT_TRUE(cn);
  auto r = QueryAll(*cn, "select pg_terminate_backend(pg_backend_pid())");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(sql::ErrBadConn())) << r.error().text();
  EXPECT_TRUE(cn->Bad());
  EXPECT_FALSE(cn->IsValid());
  // Every later operation answers at once.
  EXPECT_TRUE(cn->Exec(core::Context::Background(), "select 1", {}).error().Is(sql::ErrBadConn()));
  EXPECT_TRUE(cn->Ping(core::Context::Background()).error().Is(sql::ErrBadConn()));
  (void)cn->Close();
}

TEST(ServerQueryTest, Transactions) {
  PQTEST_NEED_FIXTURE();
  auto cn = open();
  ASSERT_TRUE(cn);
  auto tx = cn->BeginTx(core::Context::Background(), {sql::IsolationLevel::kReadCommitted, true});
  ASSERT_TRUE(tx.ok()) << tx.error().text();
  auto t = QueryAll(*cn, "select current_setting('transaction_isolation'), current_setting('transaction_read_only')");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(*t, (Table{{"read committed", "on"}}));
  EXPECT_TRUE((*tx)->Commit().ok());
  EXPECT_EQ(cn->TransactionStatus(), 'I');

  for (auto level : {sql::IsolationLevel::kWriteCommitted, sql::IsolationLevel::kSnapshot,
                     sql::IsolationLevel::kLinearizable}) {
    auto bad = cn->BeginTx(core::Context::Background(), {level, false});
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().text(), core::Sprintf("pq: isolation level not supported: %d", static_cast<int>(level)));
  }
  EXPECT_EQ(cn->TransactionStatus(), 'I');

  // A commit in a failed transaction rolls back and says so.
  auto tx2 = cn->BeginTx(core::Context::Background(), {});
  ASSERT_TRUE(tx2.ok());
  EXPECT_FALSE(QueryAll(*cn, "select * from no_such_table").ok());
  EXPECT_EQ(cn->TransactionStatus(), 'E');
  auto c = (*tx2)->Commit();
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.error().Is(ErrInFailedTransaction()));
  EXPECT_EQ(cn->TransactionStatus(), 'I');
  EXPECT_FALSE(cn->Bad());

  // BEGIN inside a transaction retires the connection.
  auto tx3 = cn->BeginTx(core::Context::Background(), {});
  ASSERT_TRUE(tx3.ok());
  auto tx4 = cn->BeginTx(core::Context::Background(), {});
  ASSERT_FALSE(tx4.ok());
  EXPECT_EQ(tx4.error().text(), "pq: unexpected transaction status idle in transaction");
  EXPECT_TRUE(cn->Bad());
}

// A transaction whose cancel watcher cannot start (the process at its thread
// limit) is open on the server with nobody to end it: the connection is
// retired, so no pool hands it to a next user inside that transaction.
TEST(ServerQueryTest, BeginWithoutAWatcherRetiresTheConnection) {
  PQTEST_NEED_FIXTURE();
  auto cn = open();
  ASSERT_TRUE(cn);
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  testlib::NoThreadCanStart limit;
  bool threw = false;
  try {
    (void)cn->BeginTx(ctx, {sql::IsolationLevel::kDefault, true});
  } catch (const std::system_error&) {
    threw = true;
  }
  limit.Restore();
  cancel();
  ASSERT_TRUE(threw);
  EXPECT_TRUE(cn->Bad());
}

TEST(ServerQueryTest, TimeoutCancelsTheQuery) {
  PQTEST_NEED_FIXTURE();
  auto cn = open();
  ASSERT_TRUE(cn);
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::milliseconds(200));
  auto start = std::chrono::steady_clock::now();
  auto rows = cn->Query(ctx, "select pg_sleep(5)", {});
  core::Status st = rows.ok() ? (*rows)->Close() : core::Status(rows.error());
  auto took = std::chrono::steady_clock::now() - start;
  cancel();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code(), "57014") << st.error().text();
  EXPECT_LT(took, std::chrono::seconds(2));
  EXPECT_FALSE(cn->Bad());
  EXPECT_EQ(*QueryOne(*cn, "select 'after cancel'"), "after cancel");
  // A context that does not end first cancels nothing.
  auto [ctx2, cancel2] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(30));
  auto e = cn->Exec(ctx2, "select pg_sleep(0.05)", {});
  cancel2();
  EXPECT_TRUE(e.ok());
}

TEST(ServerQueryTest, ParameterLimit) {
  PQTEST_NEED_FIXTURE();
  auto cn = open();
  ASSERT_TRUE(cn);
  auto build = [](size_t n) {
    // A flat array: a long sum would nest too deep for the server's parser.
    std::string q = "select cardinality(array[";
    for (size_t i = 1; i <= n; ++i) {
      if (i > 1) q += ',';
      q += '$' + std::to_string(i) + "::int";
    }
    return q + "])";
  };
  std::vector<sql::Value> args(65535, sql::Value(int64_t{1}));
  auto ok = QueryOne(*cn, build(65535), args);
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(*ok, "65535");
  args.push_back(int64_t{1});
  auto refused = cn->Query(core::Context::Background(), "select 1", args);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "pq: got 65536 parameters but PostgreSQL only supports 65535 parameters");
  EXPECT_FALSE(cn->Bad());
  EXPECT_EQ(*QueryOne(*cn, "select 'fine'"), "fine");
}

TEST(ServerQueryTest, ExecResultsAndTags) {
  PQTEST_NEED_FIXTURE();
  auto cn = open();
  ASSERT_TRUE(cn);
  auto bg = core::Context::Background();
  ASSERT_TRUE(cn->Exec(bg, "create temp table t (a int primary key, b text)", {}).ok());
  auto ins = cn->Exec(bg, "insert into t values (1, 'a'), (2, 'b'), (3, 'c')", {});
  ASSERT_TRUE(ins.ok());
  EXPECT_EQ(*ins->RowsAffected(), 3);
  auto upd = cn->Exec(bg, "update t set b = $1 where a > $2", std::vector<sql::Value>{std::string("z"), int64_t{1}});
  ASSERT_TRUE(upd.ok()) << upd.error().text();
  EXPECT_EQ(*upd->RowsAffected(), 2);
  auto sel = cn->Exec(bg, "select * from t", {});
  EXPECT_EQ(*sel->RowsAffected(), 3);
  // A MERGE counts every row it touched: two updated and one inserted here,
  // by the simple and the extended protocol alike.
  auto merge = cn->Exec(bg,
                        "merge into t using (values (2), (3), (4)) s(a) on t.a = s.a "
                        "when matched then update set b = 'm' when not matched then insert values (s.a, 'n')",
                        {});
  ASSERT_TRUE(merge.ok()) << merge.error().text();
  EXPECT_EQ(*merge->RowsAffected(), 3);
  auto merge_args = cn->Exec(bg, "merge into t using (select $1::int a) s on t.a >= s.a when matched then delete",
                             std::vector<sql::Value>{int64_t{2}});
  ASSERT_TRUE(merge_args.ok()) << merge_args.error().text();
  EXPECT_EQ(*merge_args->RowsAffected(), 3);
  auto empty = cn->Exec(bg, "", {});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->RowsAffected().error().text(), "no RowsAffected available after the empty statement");
  auto dup = cn->Exec(bg, "insert into t values (1, 'x')", {});
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().As<Error>()->Code.Name(), "unique_violation");
  EXPECT_EQ(dup.error().As<Error>()->Constraint, "t_pkey");
}

TEST(ServerQueryTest, PreparedStatements) {
  PQTEST_NEED_FIXTURE();
  auto cn = open();
  ASSERT_TRUE(cn);
  auto s1 = cn->Prepare("select $1::int + $2::int");
  auto s2 = cn->Prepare("select 1");
  ASSERT_TRUE(s1.ok() && s2.ok());
  EXPECT_EQ((*s1)->NumInput(), 2);
  EXPECT_EQ(cn->NextStatementNumber(), 3) << "two statements were named before";
  std::vector<sql::Value> three = {int64_t{1}, int64_t{2}, int64_t{3}};
  auto wrong = (*s1)->Query(three);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().text(), "pq: got 3 parameters but the statement requires 2");
  std::vector<sql::Value> two = {int64_t{1}, int64_t{2}};
  auto rows = (*s1)->Query(two);
  ASSERT_TRUE(rows.ok()) << rows.error().text();
  std::vector<sql::Value> d(1);
  ASSERT_TRUE(*(*rows)->Next(d));
  EXPECT_EQ(std::get<int64_t>(d[0]), 3);  // int4 arrives in binary
  EXPECT_TRUE((*rows)->Close().ok());
  EXPECT_TRUE((*s1)->Close().ok());
  EXPECT_TRUE((*s1)->Close().ok());
  EXPECT_TRUE((*s2)->Close().ok());
  EXPECT_FALSE(cn->Bad());
}

// The connection keeps the last few result descriptions it parsed and shares
// one with a later result only when that result's description has the same
// bytes and came the same way: a simple query's int8 column arrives as text,
// while a statement's description (byte for byte the same here) asks for it in
// binary. Confusing the two would decode one form with the other's decoder.
// More statements take turns than the connection keeps, so entries are
// replaced as well as reused.
TEST(ServerQueryTest, ResultDescriptionsAreSharedOnlyWhenTheSame) {
  PQTEST_NEED_FIXTURE();
  auto cn = open();
  ASSERT_TRUE(cn);
  auto one = [&](const std::string& q, std::vector<sql::Value> args, const std::string& column,
                 int64_t want) {
    auto rows = cn->Query(core::Context::Background(), q, args);
    ASSERT_TRUE(rows.ok()) << q << ": " << rows.error().text();
    EXPECT_EQ((*rows)->Columns(), std::vector<std::string>{column}) << q;
    std::vector<sql::Value> d(1);
    auto more = (*rows)->Next(d);
    ASSERT_TRUE(more.ok()) << q << ": " << more.error().text();
    ASSERT_TRUE(*more) << q;
    ASSERT_TRUE(std::holds_alternative<int64_t>(d[0])) << q;
    EXPECT_EQ(std::get<int64_t>(d[0]), want) << q;
    EXPECT_TRUE((*rows)->Close().ok());
  };
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 6; ++i) {
      std::string column = "c" + std::to_string(i);
      one("select " + std::to_string(i) + "::int8 as " + column, {}, column, i);
      one("select $1::int8 as " + column, {sql::Value(int64_t{i + 10})}, column, i + 10);
    }
  }
  EXPECT_FALSE(cn->Bad());
}

TEST(ServerQueryTest, LivenessOnAServer) {
  PQTEST_NEED_FIXTURE();
  auto cn = open();
  ASSERT_TRUE(cn);
  EXPECT_TRUE(cn->Ping(core::Context::Background()).ok());
  // The process-wide switch does not change what a server connection is asked.
  PgBouncerMode = true;
  EXPECT_TRUE(cn->Ping(core::Context::Background()).ok());
  PgBouncerMode = false;
  // A server refuses the console's statement: that is why it is never sent here.
  auto r = QueryAll(*cn, "SHOW VERSION");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "pq: unrecognized configuration parameter \"version\"");
}

}  // namespace
}  // namespace pq
