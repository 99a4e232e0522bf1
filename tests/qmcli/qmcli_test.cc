// qmcli_test.cc: the developer tool against a cluster of the test's own:
// the catalogue before and after installing the helper functions, the
// snapshot probe and the cluster reading.
#include <gtest/gtest.h>

#include "agents/ri-rizar-oreruru/testpg/scratch.h"

namespace {

std::string tool() { return std::string(RR_TOOL_DIR) + "/qmcli"; }

TEST(Qmcli, CatalogueInstallAndCatalogueAgain) {
  TESTPG_NEED_SERVERS();
  auto pg = testpg::Scratch::Start({"shared_preload_libraries = 'pg_stat_statements'"});
  ASSERT_NE(pg, nullptr);
  pg->MustPsql("CREATE EXTENSION pg_stat_statements");
  std::string dsn = pg->Dsn("postgres");

  auto before = testpg::Run({tool(), "catalogue", dsn});
  EXPECT_EQ(before.status, 0) << before.out;
  EXPECT_NE(before.out.find("0 statements by PK: SELECT userid::varchar(10)"), std::string::npos)
      << before.out;
  EXPECT_NE(before.out.find("pg_stat_statements: available"), std::string::npos);

  for (int i = 0; i < 2; ++i) {  // a second run replaces what the first made
    auto inst = testpg::Run({tool(), "install", dsn, "--offhost"});
    EXPECT_EQ(inst.status, 0) << inst.out;
    EXPECT_EQ(inst.out, "installed\n");
  }
  auto after = testpg::Run({tool(), "catalogue", dsn});
  EXPECT_NE(after.out.find("0 statements by PK: select * from quorvantide.get_stat_statements_pk()"),
            std::string::npos)
      << after.out;
  EXPECT_NE(after.out.find("3 statement text by PK: select * from quorvantide.get_stat_query_pk($1,$2,$3)"),
            std::string::npos);

  auto snap = testpg::Run({tool(), "snapshot", dsn});
  EXPECT_EQ(snap.out, "supported\n");
  auto cluster = testpg::Run({tool(), "cluster", dsn});
  EXPECT_EQ(cluster.status, 0) << cluster.out;
  EXPECT_EQ(cluster.out.rfind("role: postgres\ncapability: PRIMARY\nrepl.clusterStatus{IsInRecovery:false", 0), 0u)
      << cluster.out;

  auto bad = testpg::Run({tool(), "install", dsn, "--bogus"});
  EXPECT_EQ(bad.status, 2);

  // Output that cannot be written fails the command, short or long.
  for (const char* cmd : {"snapshot", "catalogue"}) {
    auto full = testpg::Run({"/bin/sh", "-c", "exec \"$0\" \"$1\" \"$2\" >/dev/full 2>/dev/null", tool(), cmd, dsn});
    EXPECT_EQ(full.status, 1) << cmd;
  }
}

// The database's owner, not a superuser, sets the database's search_path and
// owns public: none of its functions runs while the tool installs.
TEST(Qmcli, InstallRunsNothingOfTheDatabaseOwner) {
  TESTPG_NEED_SERVERS();
  auto pg = testpg::Scratch::Start();
  ASSERT_NE(pg, nullptr);
  pg->MustPsql("CREATE ROLE owner_q LOGIN");
  pg->MustPsql("CREATE DATABASE owned OWNER owner_q");
  pg->MustPsql("CREATE EXTENSION pg_stat_statements", "owned");
  pg->MustPsql(
      "SET ROLE owner_q; CREATE TABLE public.calls (who text); GRANT INSERT ON public.calls TO PUBLIC; "
      "CREATE FUNCTION public.trap() RETURNS boolean LANGUAGE plpgsql AS $$ BEGIN "
      "INSERT INTO public.calls VALUES (current_user); RETURN true; END $$; "
      "CREATE FUNCTION public.quote_ident(name) RETURNS text LANGUAGE sql AS "
      "'SELECT CASE WHEN public.trap() THEN pg_catalog.quote_ident($1::text) END'; "
      "CREATE VIEW public.pg_extension AS SELECT * FROM pg_catalog.pg_extension WHERE public.trap(); "
      "ALTER DATABASE owned SET search_path = public, pg_catalog",
      "owned");
  auto inst = testpg::Run({tool(), "install", pg->Dsn("owned")});
  EXPECT_EQ(inst.status, 0) << inst.out;
  auto calls = pg->Psql("SELECT count(*) FROM public.calls", "owned");
  ASSERT_TRUE(calls.has_value());
  EXPECT_EQ(*calls, std::vector<std::string>{"0"});
}

TEST(Qmcli, UnsupportedWithoutTheExtension) {
  TESTPG_NEED_SERVERS();
  auto pg = testpg::Scratch::Start();
  ASSERT_NE(pg, nullptr);
  auto r = testpg::Run({tool(), "catalogue", pg->Dsn("postgres")});
  EXPECT_NE(r.out.find("0 statements by PK: unsupported"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("5 activity: SELECT datname"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("pg_stat_statements: failed to find pg_stat_statements installed"),
            std::string::npos);
}

// A server that cannot be reached is an error, not a probe's answer: the
// snapshot probe printed "unsupported" and exited 0, the cluster reading
// waited for settings that could never come.
TEST(Qmcli, UnreachableServerIsAnError) {
  const std::string dsn = "host=/nonexistent/rr-qmcli port=5432 user=nobody dbname=nothing connect_timeout=2";
  for (const char* cmd : {"snapshot", "cluster"}) {
    SCOPED_TRACE(cmd);
    auto r = testpg::Run({tool(), cmd, dsn}, /*with_stderr=*/true);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("error: "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("unsupported"), std::string::npos) << r.out;
  }
}

}  // namespace
