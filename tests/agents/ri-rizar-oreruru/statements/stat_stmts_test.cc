// stat_stmts_test.cc: the start-up check's three refusals on real servers and
// its success.
#include "agents/ri-rizar-oreruru/statements/stat_stmts.h"

#include <gtest/gtest.h>

#include "agents/ri-rizar-oreruru/testpg/scratch.h"

namespace agents::ri_rizar_oreruru::statements {
namespace {

bool startsWith(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

TEST(CanGetStatStmts, NotPreloaded) {
  TESTPG_NEED_SERVERS();
  auto pg = testpg::Scratch::Start();
  ASSERT_NE(pg, nullptr);
  auto db = pg->Open("postgres");
  auto r = CanGetStatStmts(db);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message,
            "failed to find pg_stat_statements installed on server. Agent will be unable to fetch "
            "query data. If you want to set it up see https://docs.quorvantide.com/getting-started/installing/");
}

// Without the library SHOW still answers when a pg_stat_statements.* setting
// exists as a placeholder: from the configuration file, or set per database
// or per role. The view then fails with 55000, which is no missing privilege.
TEST(CanGetStatStmts, PlaceholderSettingWithoutTheLibrary) {
  TESTPG_NEED_SERVERS();
  auto pg = testpg::Scratch::Start({"pg_stat_statements.track = 'all'"});
  ASSERT_NE(pg, nullptr);
  pg->MustPsql("CREATE DATABASE perdb");
  pg->MustPsql("CREATE EXTENSION pg_stat_statements", "perdb");
  pg->MustPsql("CREATE EXTENSION pg_stat_statements");
  pg->MustPsql("CREATE ROLE perrole LOGIN; GRANT pg_read_all_stats TO perrole");
  pg->MustPsql("ALTER DATABASE perdb SET pg_stat_statements.track = 'top'");
  pg->MustPsql("ALTER ROLE perrole SET pg_stat_statements.track = 'top'");
  const std::string installing =
      "failed to find pg_stat_statements installed on server. Agent will be unable to fetch "
      "query data. If you want to set it up see https://docs.quorvantide.com/getting-started/installing/";
  struct Case {
    const char* name;
    const char* database;
    const char* role;
  };
  for (const Case& c : {Case{"configuration file", "postgres", "postgres"},
                        Case{"per database", "perdb", "postgres"},
                        Case{"per role", "postgres", "perrole"}}) {
    auto db = pg->Open(c.database, c.role);
    std::string track;
    ASSERT_TRUE(db.QueryRow("SHOW pg_stat_statements.track").Scan(&track).ok()) << c.name;
    int64_t one = 0;
    auto read = db.QueryRow("SELECT 1 FROM pg_stat_statements LIMIT 1").Scan(&one);
    ASSERT_FALSE(read.ok()) << c.name;
    ASSERT_EQ(read.error().code(), "55000") << c.name << ": " << read.error().text();
    auto r = CanGetStatStmts(db);
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_EQ(r.message, installing) << c.name;
  }
}

TEST(CanGetStatStmts, NoExtensionNoPrivilegeAndReadable) {
  TESTPG_NEED_SERVERS();
  auto pg = testpg::Scratch::Start({"shared_preload_libraries = 'pg_stat_statements'"});
  ASSERT_NE(pg, nullptr);
  pg->MustPsql("CREATE DATABASE revoked");
  pg->MustPsql("CREATE EXTENSION pg_stat_statements; REVOKE SELECT ON pg_stat_statements FROM PUBLIC;"
               "CREATE ROLE plain LOGIN",
               "revoked");
  {
    auto db = pg->Open("postgres");  // preloaded, but no CREATE EXTENSION here
    auto r = CanGetStatStmts(db);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(startsWith(r.message, "pg_stat_statements extension is not enabled. Agent will be "
                                      "unable to fetch query data. If you want to set it up see "))
        << r.message;
    EXPECT_EQ(r.message.substr(r.message.size() - 28), "/getting-started/privileges/");
  }
  {
    auto db = pg->Open("revoked", "plain");
    auto r = CanGetStatStmts(db);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(startsWith(r.message, "User lacks privileges to access pg_stat_statements. Agent will "
                                      "be unable to fetch query data. If you want to set it up see "))
        << r.message;
  }
  {
    auto db = pg->Open("revoked", "postgres");
    auto r = CanGetStatStmts(db);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.message, "");
  }
}

// A statement recorded in a SQL_ASCII database with bytes that are not UTF-8
// makes every read of the view's texts from a UTF-8 database fail with 22021
// until the entry leaves. That is no missing privilege: the check passes, and
// the texts are asked for again later.
TEST(CanGetStatStmts, TextNotConvertibleIsNoRefusal) {
  TESTPG_NEED_SERVERS();
  auto pg = testpg::Scratch::Start({"shared_preload_libraries = 'pg_stat_statements'"});
  ASSERT_NE(pg, nullptr);
  pg->MustPsql("CREATE DATABASE utf ENCODING 'UTF8' TEMPLATE template0 LC_COLLATE 'C' LC_CTYPE 'C'");
  pg->MustPsql("CREATE DATABASE raw ENCODING 'SQL_ASCII' TEMPLATE template0 LC_COLLATE 'C' LC_CTYPE 'C'");
  pg->MustPsql("CREATE EXTENSION pg_stat_statements", "utf");
  // psql speaks the database's own encoding there: the bytes go in as they
  // are. A name, not a constant: the view shows constants as $1.
  pg->MustPsql("SELECT 1 AS \"caf\xe9\xff\"", "raw");
  auto db = pg->Open("utf");
  int64_t one = 0;
  auto read = db.QueryRow("SELECT 1 FROM pg_stat_statements LIMIT 1").Scan(&one);
  ASSERT_FALSE(read.ok()) << "the server converted the text after all";
  ASSERT_EQ(read.error().code(), "22021") << read.error().text();

  auto r = CanGetStatStmts(db);
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.message, "");
}

// A check that could not be run says nothing about the extension or the
// role: the view held by another session past the statement timeout, or the
// server gone while the agent starts. It passes, and query metrics start,
// whose reads try again; it read as "User lacks privileges" (or as the
// library not being installed) and switched them off for the agent's life.
TEST(CanGetStatStmts, ACheckThatCouldNotRunIsNoRefusal) {
  TESTPG_NEED_SERVERS();
  auto pg = testpg::Scratch::Start({"shared_preload_libraries = 'pg_stat_statements'"});
  ASSERT_NE(pg, nullptr);
  pg->MustPsql("CREATE EXTENSION pg_stat_statements");
  {
    auto holder = pg->Open("postgres");
    auto tx = holder.Begin();
    ASSERT_TRUE(tx.ok()) << tx.error().text();
    ASSERT_TRUE(tx->Exec("LOCK TABLE pg_stat_statements IN ACCESS EXCLUSIVE MODE").ok());
    auto db = pg->Open("postgres", "postgres", "statement_timeout=200");
    int64_t one = 0;
    auto read = db.QueryRow("SELECT 1 FROM pg_stat_statements LIMIT 1").Scan(&one);
    ASSERT_FALSE(read.ok());
    ASSERT_EQ(read.error().code(), "57014") << read.error().text();
    auto r = CanGetStatStmts(db);
    EXPECT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.message, "");
    (void)tx->Rollback();
  }
  {
    auto db = pg->Open("postgres");
    std::string track;
    ASSERT_TRUE(db.QueryRow("SHOW pg_stat_statements.track").Scan(&track).ok());
    ASSERT_EQ(pg->PgCtl({"stop", "-m", "fast", "-w"}).status, 0);
    auto r = CanGetStatStmts(db);
    EXPECT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.message, "");
  }
}

}  // namespace
}  // namespace agents::ri_rizar_oreruru::statements
