// server_db_test.cc: the driver through the generic SQL layer on the fixture
// cluster: a retired connection is replaced, and Open refuses a data source
// whose settings do not resolve.
#include <gtest/gtest.h>

#include "pq/driver.h"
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
