// server_pgbouncer_test.cc: a real PgBouncer in front of the fixture cluster:
// its console with the PgBouncer switch on, the liveness check decided by
// what each connection reached (console or server), not by the switch, and
// parameterised statements through a transaction-mode pool.
#include <gtest/gtest.h>

#include "pq/connect.h"
#include "pq/error.h"
#include "pq/fixture.h"
#include "pq/pqtest_util.h"

namespace pq {
namespace {

using pqtest::Env;

#define NEED_PGBOUNCER()            \
  do {                              \
    PQTEST_NEED_FIXTURE();          \
    RR_NEED_FIXTURE("RR_PGB_PORT"); \
  } while (0)

std::string pgbDsn(const std::string& db, const std::string& user, const std::string& pass) {
  return "host=127.0.0.1 port=" + Env("RR_PGB_PORT") + " dbname=" + db + " user=" + user + " password=" + pass +
         " sslmode=disable";
}

class PgBouncerTest : public ::testing::Test {
 protected:
  void TearDown() override { PgBouncerMode = false; }
};

TEST_F(PgBouncerTest, ConsoleWithTheSwitchOn) {
  NEED_PGBOUNCER();
  PgBouncerMode = true;
  auto cn = DialOpen(NewDefaultDialer(), pgbDsn("pgbouncer", Env("RR_PGB_ADMIN_USER"), Env("RR_PGB_ADMIN_PASS")));
  ASSERT_TRUE(cn.ok()) << cn.error().text();
  EXPECT_TRUE((*cn)->ReachedPgBouncerConsole());
  EXPECT_TRUE((*cn)->Ping(core::Context::Background()).ok());
  auto v = pqtest::QueryOne(**cn, "SHOW VERSION");
  ASSERT_TRUE(v.ok()) << v.error().text();
  EXPECT_TRUE(v->starts_with("PgBouncer ")) << *v;
  auto pools = pqtest::QueryAll(**cn, "SHOW POOLS");
  ASSERT_TRUE(pools.ok()) << pools.error().text();
  // The console refuses ordinary SQL, and the empty statement too.
  auto e = pqtest::QueryAll(**cn, ";");
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().code(), "08P01");
  (void)(*cn)->Close();
}

// Fault guarded: with the switch on, a connection to the server behind the
// PgBouncer must not be asked "SHOW VERSION" (the server refuses it, so the
// connection would always look dead).
TEST_F(PgBouncerTest, PooledServerConnectionStaysAliveWithTheSwitchOn) {
  NEED_PGBOUNCER();
  PgBouncerMode = true;
  auto cn = DialOpen(NewDefaultDialer(), pgbDsn(Env("RR_PG_DATABASE"), Env("RR_PGB_USER"), Env("RR_PGB_PASS")));
  ASSERT_TRUE(cn.ok()) << cn.error().text();
  EXPECT_FALSE((*cn)->ReachedPgBouncerConsole());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE((*cn)->Ping(core::Context::Background()).ok()) << i;
  EXPECT_EQ(*pqtest::QueryOne(**cn, "select current_database()"), Env("RR_PG_DATABASE"));
  (void)(*cn)->Close();

  // The same server reached directly.
  auto direct = DialOpen(NewDefaultDialer(), pqtest::FixtureDsn(Env("RR_PG_SUPERUSER")));
  ASSERT_TRUE(direct.ok());
  EXPECT_TRUE((*direct)->Ping(core::Context::Background()).ok());
  (void)(*direct)->Close();
}

// Fault guarded: a parameterised statement went out in two exchanges, each
// ended by a Sync (Parse and Describe, then Bind and Execute). A pool in
// transaction or statement mode may hand each exchange to another server
// session, so the Bind met another client's unnamed statement or none. The
// fixture's transaction pool resets its one server session whenever it is
// given back, which stands for another client's statement in between.
TEST_F(PgBouncerTest, ParameterisedQueryThroughATransactionPool) {
  NEED_PGBOUNCER();
  RR_NEED_FIXTURE("RR_PGB_TX_DB");
  PgBouncerMode = true;
  auto cn = DialOpen(NewDefaultDialer(), pgbDsn(Env("RR_PGB_TX_DB"), Env("RR_PGB_USER"), Env("RR_PGB_PASS")));
  ASSERT_TRUE(cn.ok()) << cn.error().text();
  for (int64_t i = 0; i < 3; ++i) {
    auto got = pqtest::QueryOne(**cn, "select $1::int8 + 1", {sql::Value(i)});
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, std::to_string(i + 1));
    auto text = pqtest::QueryOne(**cn, "select length($1)", {sql::Value(std::string("four"))});
    ASSERT_TRUE(text.ok()) << text.error().text();
    EXPECT_EQ(*text, "4");
  }
  (void)(*cn)->Close();
}

}  // namespace
}  // namespace pq
