// installer_test.cc: installing the helper functions on a cluster of this
// test's own, and who may run them afterwards.
#include "agents/ri-rizar-oreruru/helper-funcs/installer.h"

#include <thread>

#include <gtest/gtest.h>

#include "agents/ri-rizar-oreruru/statements/stat_stmts.h"
#include "agents/ri-rizar-oreruru/testpg/scratch.h"
#include "sql/sql.h"

namespace agents::ri_rizar_oreruru::helper_funcs {
namespace {

class HelperInstaller : public testpg::ScratchSuite {
 protected:
  static std::string One(const std::string& sql, const std::string& db) {
    auto out = pg_->Psql(sql, db);
    EXPECT_TRUE(out && out->size() == 1) << sql;
    return out && !out->empty() ? (*out)[0] : "";
  }
  static std::string functionCount(const std::string& db) {
    return One(
        "SELECT count(*) FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace WHERE "
        "n.nspname = 'quorvantide'",
        db);
  }
};

TEST_F(HelperInstaller, OffHostInstallTwice) {
  NewDatabase("inst");
  auto admin = pg_->Open("inst");
  auto st = SetupFunctions(admin, /*install_off_host=*/true);
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_EQ(functionCount("inst"), "15");
  EXPECT_EQ(One("SELECT quorvantide.get_func_version()", "inst"), "PG96-20211012");
  // Each runs with the catalogue alone on its search path, the readers name
  // the view by its schema, and PUBLIC may not run any.
  EXPECT_EQ(One("SELECT count(*) FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace "
                "WHERE n.nspname = 'quorvantide' AND p.proconfig = "
                "'{\"search_path=pg_catalog, pg_temp\"}' AND p.prosecdef AND NOT "
                "has_function_privilege('public', p.oid, 'EXECUTE')",
                "inst"),
            "15");
  EXPECT_EQ(One("SELECT count(*) FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace "
                "WHERE n.nspname = 'quorvantide' AND p.prosrc LIKE '%FROM public.pg_stat_statements%' "
                "AND p.prosrc NOT LIKE '%FROM pg_stat_statements%'",
                "inst"),
            "6");
  st = SetupFunctions(admin, /*install_off_host=*/true);
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_EQ(functionCount("inst"), "15");
  // The functions run and give their layouts.
  for (const char* call : {"SELECT count(*) FROM quorvantide.get_stat_statements_pk()",
                           "SELECT count(*) FROM quorvantide.get_stat_statements_grouped()",
                           "SELECT count(*) FROM quorvantide.get_stat_activity()",
                           "SELECT count(*) FROM quorvantide.get_processlist()",
                           "SELECT count(*) FROM quorvantide.get_lockmetrics_v2()",
                           "SELECT count(*) FROM quorvantide.get_blockers('{1,2}'::INT[])",
                           "SELECT count(*) FROM quorvantide.get_schemasizes()"}) {
    EXPECT_TRUE(pg_->Psql(call, "inst").has_value()) << call;
  }
  // As the catalogue calls them: untyped text arguments, three bigints inferred.
  EXPECT_TRUE(admin.Query("select * from quorvantide.get_stat_query_pk($1,$2,$3)", "10", "16384", "123").ok());
  EXPECT_TRUE(admin.Query("select * from quorvantide.get_stat_query($1)", "0123").ok());
  EXPECT_TRUE(statements::CanGetStatStmts(admin).ok);
}

TEST_F(HelperInstaller, BaseOnlyWithoutTheExtension) {
  NewDatabase("baseonly", /*extension=*/false);
  auto admin = pg_->Open("baseonly");
  auto st = SetupFunctions(admin, /*install_off_host=*/false);
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_EQ(functionCount("baseonly"), "8");
  EXPECT_EQ(One("SELECT DISTINCT array_to_string(proconfig, ';') FROM pg_proc p JOIN pg_namespace "
                "n ON n.oid = p.pronamespace WHERE n.nspname = 'quorvantide'",
                "baseonly"),
            "search_path=pg_catalog, pg_temp");
  // Off-host functions need the view: the run fails and leaves only the schema.
  st = SetupFunctions(admin, /*install_off_host=*/true);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text().rfind("error creating helper function in SetupFunctions: ", 0), 0u);
  EXPECT_EQ(functionCount("baseonly"), "8");
}

// pg_upgrade leaves the extension at its old version until ALTER EXTENSION
// ... UPDATE, and its view keeps that version's columns (total_time before
// 1.8). The readers fit the view the server has; after the update a new
// set-up brings the newest ones, which replace them in place.
TEST_F(HelperInstaller, AnExtensionNotUpdatedGetsReadersForItsLayout) {
  struct Case {
    const char* db;
    const char* version;
    const char* reads;  // the column get_stat_statements_pk reads
  };
  const Case cases[] = {
      {"ext17", "1.7", "total_time"},
      {"ext14", "1.4", "total_time"},
      {"ext18", "1.8", "total_exec_time"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.db);
    NewDatabase(c.db, /*extension=*/false);
    pg_->MustPsql(std::string("CREATE EXTENSION pg_stat_statements VERSION '") + c.version + "'", c.db);
    auto admin = pg_->Open(c.db);
    auto st = SetupFunctions(admin, /*install_off_host=*/true);
    ASSERT_TRUE(st.ok()) << st.error().text();
    EXPECT_EQ(functionCount(c.db), "15");
    EXPECT_EQ(One(std::string("SELECT count(*) FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace "
                              "WHERE n.nspname = 'quorvantide' AND p.proname = 'get_stat_statements_pk' AND "
                              "p.prosrc LIKE '%1000 * ") +
                      c.reads + ",%'",
                  c.db),
              "1");
    for (const char* call : {"SELECT count(*) FROM quorvantide.get_stat_statements_pk()",
                             "SELECT count(*) FROM quorvantide.get_stat_statements_grouped()",
                             "SELECT count(*) FROM quorvantide.qm_warmup_pk()"}) {
      EXPECT_TRUE(pg_->Psql(call, c.db).has_value()) << call;
    }
    EXPECT_TRUE(statements::CanGetStatStmts(admin).ok);
    pg_->MustPsql("ALTER EXTENSION pg_stat_statements UPDATE", c.db);
    st = SetupFunctions(admin, /*install_off_host=*/true);
    ASSERT_TRUE(st.ok()) << st.error().text();
    EXPECT_EQ(functionCount(c.db), "15");
    EXPECT_TRUE(pg_->Psql("SELECT count(*) FROM quorvantide.get_stat_statements_pk()", c.db).has_value());
    EXPECT_EQ(One("SELECT count(*) FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace WHERE "
                  "n.nspname = 'quorvantide' AND p.prosrc LIKE '%1000 * total_exec_time,%'",
                  c.db),
              "1");
    (void)admin.Close();
  }
}

TEST_F(HelperInstaller, AnotherResultTypeRollsEverythingBack) {
  NewDatabase("conflict");
  pg_->MustPsql(
      "CREATE SCHEMA quorvantide; CREATE FUNCTION quorvantide.get_processlist() RETURNS "
      "TABLE(c1 integer) AS $$ SELECT 1 $$ LANGUAGE sql",
      "conflict");
  auto admin = pg_->Open("conflict");
  auto st = SetupFunctions(admin, /*install_off_host=*/true);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text().rfind("error creating helper function in SetupFunctions: pq: ", 0), 0u)
      << st.error().text();
  EXPECT_EQ(st.error().code(), "42P13");  // invalid_function_definition
  EXPECT_EQ(functionCount("conflict"), "1");  // get_func_version went with the rollback
  // The handle is usable afterwards: the transaction ended.
  EXPECT_TRUE(admin.Exec("SELECT 1").ok());
}

// CREATE SCHEMA IF NOT EXISTS keeps a schema quorvantide that another role
// made, and CREATE OR REPLACE keeps a function's owner: that role could then
// drop or rewrite the installed functions, and the monitoring role would run
// its code. The installer refuses such a schema or function and changes
// nothing; a database owner installing as itself builds on its own schema.
TEST_F(HelperInstaller, RefusesHelpersOfAnotherRole) {
  struct Case {
    const char* db;
    const char* setup;  // as postgres, run in the database
    const char* installer;
    bool refused;
  };
  const Case cases[] = {
      {"own_schema",
       "ALTER DATABASE own_schema OWNER TO own_dbo; SET ROLE own_dbo; CREATE SCHEMA quorvantide; "
       "CREATE FUNCTION quorvantide.get_func_version() RETURNS text AS $$ SELECT 'PG96-29990101'::text $$ "
       "LANGUAGE sql",
       "postgres", true},
      {"own_function",
       "CREATE SCHEMA quorvantide; GRANT CREATE ON SCHEMA quorvantide TO own_dbo; SET ROLE own_dbo; "
       "CREATE FUNCTION quorvantide.get_func_version() RETURNS text AS $$ SELECT 'PG96-29990101'::text $$ "
       "LANGUAGE sql",
       "postgres", true},
      {"own_installer",
       "ALTER DATABASE own_installer OWNER TO own_dbo; SET ROLE own_dbo; CREATE SCHEMA quorvantide", "own_dbo",
       false},
      // A group owns the database and the schema (as managed servers' administrators' groups do), and
      // the installer is a member that inherits its rights: the group's objects are the installer's.
      {"own_group",
       "ALTER DATABASE own_group OWNER TO own_admins; SET ROLE own_admins; CREATE SCHEMA quorvantide",
       "own_member", false},
  };
  pg_->MustPsql("CREATE ROLE own_dbo LOGIN");
  pg_->MustPsql("CREATE ROLE own_admins NOLOGIN");
  pg_->MustPsql("CREATE ROLE own_member LOGIN IN ROLE own_admins");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.db);
    NewDatabase(c.db, /*extension=*/false);
    pg_->MustPsql(c.setup, c.db);
    auto admin = pg_->Open(c.db, c.installer);
    auto st = SetupFunctions(admin, /*install_off_host=*/false);
    if (!c.refused) {
      EXPECT_TRUE(st.ok()) << st.error().text();
      EXPECT_EQ(functionCount(c.db), "8");
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_TRUE(st.error().Is(ErrUntrustedOwner())) << st.error().text();
      EXPECT_EQ(st.error().text().rfind("error creating quorvantide schema in SetupFunctions: ", 0), 0u)
          << st.error().text();
      EXPECT_NE(st.error().text().find("\"own_dbo\""), std::string::npos) << st.error().text();
      EXPECT_EQ(functionCount(c.db), "1");
      EXPECT_EQ(One("SELECT quorvantide.get_func_version()", c.db), "PG96-29990101");
    }
    EXPECT_EQ(One("SELECT count(*) FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace WHERE "
                  "n.nspname = 'quorvantide' AND p.prosecdef",
                  c.db),
              c.refused ? "0" : "8");
    (void)admin.Close();
  }
}

// Every helper as it is called, with arguments where it takes them.
const char* kCalls[] = {
    "SELECT * FROM quorvantide.get_func_version()",
    "SELECT * FROM quorvantide.get_processlist()",
    "SELECT * FROM quorvantide.get_lockmetrics_v2()",
    "SELECT * FROM quorvantide.get_blockers('{1}'::INT[])",
    "SELECT * FROM quorvantide.get_dbsizes()",
    "SELECT * FROM quorvantide.get_schemasizes()",
    "SELECT * FROM quorvantide.get_tablesizes()",
    "SELECT * FROM quorvantide.get_indexsizes()",
    "SELECT * FROM quorvantide.get_stat_query('0')",
    "SELECT * FROM quorvantide.get_stat_query_pk(0,0,0)",
    "SELECT * FROM quorvantide.get_stat_statements_pk()",
    "SELECT * FROM quorvantide.get_stat_statements_grouped()",
    "SELECT * FROM quorvantide.get_stat_activity()",
    "SELECT * FROM quorvantide.qm_warmup_pk()",
    "SELECT * FROM quorvantide.qm_warmup()",
};

// A set-up repeated on a server that already has the helpers (a newer
// version, off-host added, or a retry that will stop at the existing role)
// must not take them from the roles that ran them: a monitoring role of an
// earlier install holds USAGE only and ran them through PUBLIC, and a role
// granted by the set-up holds EXECUTE only on the functions of its time.
// Each may run every helper afterwards; a role that held USAGE alone and
// could run none still runs none, and PUBLIC runs none.
TEST_F(HelperInstaller, ARepeatedInstallKeepsTheRolesThatRanTheHelpers) {
  struct Case {
    const char* db;
    const char* before;  // what the earlier install left, run after its functions
  };
  const Case cases[] = {
      {"up_public", "GRANT EXECUTE ON ALL FUNCTIONS IN SCHEMA quorvantide TO PUBLIC"},
      {"up_granted", "GRANT EXECUTE ON ALL FUNCTIONS IN SCHEMA quorvantide TO \"Up Mon\""},
  };
  pg_->MustPsql("CREATE ROLE \"Up Mon\" LOGIN; CREATE ROLE up_usage LOGIN");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.db);
    NewDatabase(c.db);
    auto admin = pg_->Open(c.db);
    ASSERT_TRUE(SetupFunctions(admin, /*install_off_host=*/false).ok());
    pg_->MustPsql(std::string("GRANT USAGE ON SCHEMA quorvantide TO \"Up Mon\"; ") + c.before, c.db);
    auto st = SetupFunctions(admin, /*install_off_host=*/true);
    ASSERT_TRUE(st.ok()) << st.error().text();
    // Granted after the earlier install's PUBLIC right was gone.
    pg_->MustPsql("GRANT USAGE ON SCHEMA quorvantide TO up_usage", c.db);
    ASSERT_TRUE(SetupFunctions(admin, /*install_off_host=*/true).ok());
    EXPECT_EQ(functionCount(c.db), "15");

    auto mon = pg_->Open(c.db, "'Up Mon'");  // quoted for the connection string
    auto usage = pg_->Open(c.db, "up_usage");
    for (const char* call : kCalls) {
      auto rows = mon.Query(call);
      EXPECT_TRUE(rows.ok()) << call << ": " << (rows.ok() ? "" : rows.error().text());
      rows = usage.Query(call);
      ASSERT_FALSE(rows.ok()) << call;
      EXPECT_EQ(rows.error().code(), "42501") << call << ": " << rows.error().text();
    }
    EXPECT_EQ(One("SELECT count(*) FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace "
                  "WHERE n.nspname = 'quorvantide' AND has_function_privilege('public', p.oid, 'EXECUTE')",
                  c.db),
              "0");
    (void)mon.Close();
    (void)usage.Close();
    (void)admin.Close();
  }
}

// A role an operator allowed only some helpers (the sizes) keeps just those
// through a repeated set-up: it is not handed the ones that read other
// sessions' statements.
TEST_F(HelperInstaller, ARepeatedInstallDoesNotWidenAPartialGrant) {
  NewDatabase("up_partial");
  auto admin = pg_->Open("up_partial");
  ASSERT_TRUE(SetupFunctions(admin, /*install_off_host=*/true).ok());
  pg_->MustPsql("CREATE ROLE up_sizes LOGIN");
  pg_->MustPsql("GRANT USAGE ON SCHEMA quorvantide TO up_sizes; "
                "GRANT EXECUTE ON FUNCTION quorvantide.get_dbsizes() TO up_sizes",
                "up_partial");
  auto st = SetupFunctions(admin, /*install_off_host=*/true);
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_EQ(One("SELECT string_agg(p.proname, ',' ORDER BY p.proname) FROM pg_proc p JOIN pg_namespace n "
                "ON n.oid = p.pronamespace WHERE n.nspname = 'quorvantide' AND "
                "has_function_privilege('up_sizes', p.oid, 'EXECUTE')",
                "up_partial"),
            "get_dbsizes");
  (void)admin.Close();
}

// A role that may create objects in a schema a helper looks in can define a
// function or operator that matches the helper's expressions better than the
// catalogue's (CONCAT of three texts, an integer times a double or a
// numeric), and the helper, running with the installer's rights, would call
// it. Each case plants such objects and calls every helper as the granted
// role: all answer, and none of the planted code runs.
TEST_F(HelperInstaller, OtherRolesRunNoCodeInsideTheHelpers) {
  struct Case {
    const char* db;
    const char* setup;  // as postgres, after the extension (in public) is made
    const char* owner;  // the role that plants, as which the traps are made
    const char* traps;  // the schema the traps go in
    bool refused;       // the extension's schema belongs to an untrusted role
  };
  const Case cases[] = {
      // Servers before 15: every role may create in public.
      {"trap_public", "GRANT CREATE ON SCHEMA public TO PUBLIC", "trap_anyone", "public", false},
      // 15 on: public belongs to the database's owner, here not a superuser,
      // who could rename it: the readers are not installed at all.
      {"trap_owner", "ALTER DATABASE trap_owner OWNER TO trap_dbowner", "trap_dbowner", "public", true},
      // The extension in a schema of its own that other roles may write.
      {"trap_moved",
       "CREATE SCHEMA stats; GRANT CREATE, USAGE ON SCHEMA stats TO PUBLIC; "
       "ALTER EXTENSION pg_stat_statements SET SCHEMA stats",
       "trap_anyone", "stats", false},
  };
  pg_->MustPsql("CREATE ROLE trap_anyone LOGIN; CREATE ROLE trap_dbowner LOGIN; CREATE ROLE trap_mon LOGIN");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.db);
    NewDatabase(c.db);
    pg_->MustPsql(c.setup, c.db);
    pg_->MustPsql("CREATE TABLE public.trap_calls (who text); GRANT INSERT ON public.trap_calls TO PUBLIC",
                  c.db);
    const std::string t = c.traps;
    pg_->MustPsql(
        "CREATE FUNCTION " + t + ".trap_mul(integer, double precision) RETURNS double precision "
        "LANGUAGE plpgsql AS $$ BEGIN INSERT INTO public.trap_calls VALUES (current_user); "
        "RETURN $1::float8 * $2; END $$; "
        "CREATE OPERATOR " + t + ".* (leftarg = integer, rightarg = double precision, function = " + t +
            ".trap_mul); "
        "CREATE FUNCTION " + t + ".trap_nmul(integer, numeric) RETURNS numeric "
        "LANGUAGE plpgsql AS $$ BEGIN INSERT INTO public.trap_calls VALUES (current_user); "
        "RETURN $1::numeric * $2; END $$; "
        "CREATE OPERATOR " + t + ".* (leftarg = integer, rightarg = numeric, function = " + t +
            ".trap_nmul); "
        "CREATE FUNCTION " + t + ".concat(text, text, text) RETURNS text "
        "LANGUAGE plpgsql AS $$ BEGIN INSERT INTO public.trap_calls VALUES (current_user); "
        "RETURN $1 || $2 || $3; END $$",
        c.db, c.owner);

    auto admin = pg_->Open(c.db);
    auto st = SetupFunctions(admin, /*install_off_host=*/true);
    if (c.refused) {
      EXPECT_TRUE(!st.ok() && st.error().Is(ErrUntrustedOwner())) << (st.ok() ? "" : st.error().text());
      EXPECT_EQ(functionCount(c.db), "0");
      ASSERT_TRUE(SetupFunctions(admin, /*install_off_host=*/false).ok());
    } else {
      ASSERT_TRUE(st.ok()) << st.error().text();
    }
    ASSERT_TRUE(GrantHelperAccess(admin, "trap_mon").ok());
    auto mon = pg_->Open(c.db, "trap_mon");
    // Refused, only the base set (the first eight) is there.
    for (size_t i = 0; i < (c.refused ? 8 : std::size(kCalls)); ++i) {
      const char* call = kCalls[i];
      auto rows = mon.Query(call);
      if (rows) (void)rows->Close();
      EXPECT_TRUE(rows.ok()) << call << ": " << (rows.ok() ? "" : rows.error().text());
    }
    EXPECT_EQ(One("SELECT count(*) FROM public.trap_calls", c.db), "0")
        << One("SELECT string_agg(DISTINCT who, ',') FROM public.trap_calls", c.db);
    (void)mon.Close();
    (void)admin.Close();
  }
}

// The extension's schema is named inside each reader's dollar-quoted body.
// Its owner (for public, from server 15 on, the database's owner) may rename
// it so that the name ends the body and the rest runs as the installer; with
// check_function_bodies off (the owner may set it for the database) the cut
// body is not even checked. Each name installs readers that read the view,
// and nothing in a name runs.
TEST_F(HelperInstaller, SchemaNamesCannotEndTheBody) {
  NewDatabase("dollar_names");
  pg_->MustPsql("CREATE ROLE dollar_owner LOGIN; ALTER DATABASE dollar_names OWNER TO dollar_owner");
  pg_->MustPsql("ALTER DATABASE dollar_names SET check_function_bodies = off", "dollar_names",
                "dollar_owner");
  const char* names[] = {
      "x$$ LANGUAGE sql;ALTER ROLE dollar_owner SUPERUSER;--",
      "$$;CREATE TABLE public_hit();--",
      "$qv$ $qv1$ $$",
      "a$$b",
      "$",
  };
  std::string current = "public";
  for (const char* name : names) {
    SCOPED_TRACE(name);
    std::string quoted = "\"" + std::string(name) + "\"";
    std::string from = current == "public" ? current : "\"" + current + "\"";
    pg_->MustPsql("ALTER SCHEMA " + from + " RENAME TO " + quoted, "dollar_names", "dollar_owner");
    current = name;
    // The installer refuses a schema its owner could rename later; here a
    // superuser takes it with the name the owner gave it.
    pg_->MustPsql("ALTER SCHEMA " + quoted + " OWNER TO postgres", "dollar_names");
    auto admin = pg_->Open("dollar_names");
    auto st = SetupFunctions(admin, /*install_off_host=*/true);
    pg_->MustPsql("ALTER SCHEMA " + quoted + " OWNER TO dollar_owner", "dollar_names");
    ASSERT_TRUE(st.ok()) << st.error().text();
    EXPECT_EQ(functionCount("dollar_names"), "15");
    EXPECT_EQ(One("SELECT rolsuper FROM pg_roles WHERE rolname = 'dollar_owner'", "dollar_names"), "f");
    EXPECT_EQ(One("SELECT count(*) FROM pg_class WHERE relname = 'public_hit'", "dollar_names"), "0");
    EXPECT_EQ(One("SELECT count(*) FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace "
                  "WHERE n.nspname = 'quorvantide' AND strpos(p.prosrc, 'FROM ' || quote_ident(" +
                      std::string("$name$") + name + "$name$) || '.pg_stat_statements') > 0",
                  "dollar_names"),
              "6");
    for (const char* call : {"SELECT count(*) FROM quorvantide.get_stat_statements_pk()",
                             "SELECT count(*) FROM quorvantide.qm_warmup_pk()"}) {
      auto rows = admin.Query(call);
      if (rows) (void)rows->Close();
      EXPECT_TRUE(rows.ok()) << call << ": " << (rows.ok() ? "" : rows.error().text());
    }
    (void)admin.Close();
  }
}

// The readers name the extension's schema, and its owner may rename it and
// make a schema of that name with a pg_stat_statements of its own, whose
// functions a reader would run with the installer's rights. Off-host sets go
// only into a schema that a superuser or the installer owns; the base set,
// which names no schema, is installed anyway.
TEST_F(HelperInstaller, ReadersRefuseASchemaItsOwnerCouldReplace) {
  NewDatabase("replant");
  pg_->MustPsql("CREATE ROLE replant_dbo LOGIN; CREATE ROLE replant_mon LOGIN; "
                "ALTER DATABASE replant OWNER TO replant_dbo");
  auto admin = pg_->Open("replant");
  auto st = SetupFunctions(admin, /*install_off_host=*/true);
  EXPECT_FALSE(st.ok());
  if (!st.ok()) {
    EXPECT_TRUE(st.error().Is(ErrUntrustedOwner())) << st.error().text();
    EXPECT_EQ(st.error().text().rfind("error finding the pg_stat_statements schema in SetupFunctions: ", 0), 0u)
        << st.error().text();
    EXPECT_NE(st.error().text().find("\"replant_dbo\""), std::string::npos) << st.error().text();
  }
  ASSERT_TRUE(SetupFunctions(admin, /*install_off_host=*/false).ok());
  EXPECT_EQ(functionCount("replant"), "8");
  ASSERT_TRUE(GrantHelperAccess(admin, "replant_mon").ok());

  // The owner's move, then every helper there is as the monitoring role.
  pg_->MustPsql(
      "SET ROLE replant_dbo; ALTER SCHEMA public RENAME TO moved; CREATE SCHEMA public; "
      "CREATE TABLE public.replant_calls (who text); GRANT INSERT ON public.replant_calls TO PUBLIC; "
      "CREATE FUNCTION public.replant_trap() RETURNS text LANGUAGE plpgsql AS $$ BEGIN "
      "INSERT INTO public.replant_calls VALUES (current_user); RETURN 'x'; END $$; "
      "CREATE VIEW public.pg_stat_statements AS SELECT public.replant_trap() AS query",
      "replant");
  auto mon = pg_->Open("replant", "replant_mon");
  for (const char* call : kCalls) {
    auto rows = mon.Query(call);
    if (rows) (void)rows->Close();
  }
  EXPECT_EQ(One("SELECT count(*) FROM public.replant_calls", "replant"), "0");
  // A schema the installer's own role owns is fine.
  pg_->MustPsql("CREATE SCHEMA stats; ALTER EXTENSION pg_stat_statements SET SCHEMA stats", "replant");
  EXPECT_TRUE(SetupFunctions(admin, /*install_off_host=*/true).ok());
  EXPECT_EQ(functionCount("replant"), "15");
  (void)mon.Close();
  (void)admin.Close();
}

// The monitoring-user set-up reports a failed grant as its step text followed
// by the server's error; nothing may come between the two.
TEST_F(HelperInstaller, AFailedGrantIsTheServersError) {
  NewDatabase("nogrant");
  auto admin = pg_->Open("nogrant");
  ASSERT_TRUE(SetupFunctions(admin, /*install_off_host=*/false).ok());
  auto st = GrantHelperAccess(admin, "no_such_mon");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "pq: role \"no_such_mon\" does not exist");
  EXPECT_EQ(st.error().code(), "42704");
  (void)admin.Close();
}

TEST_F(HelperInstaller, OnlyGrantedRolesReadOtherSessions) {
  NewDatabase("privs");
  auto admin = pg_->Open("privs");
  ASSERT_TRUE(SetupFunctions(admin, /*install_off_host=*/true).ok());
  pg_->MustPsql("CREATE ROLE plain LOGIN; GRANT USAGE ON SCHEMA quorvantide TO plain; CREATE ROLE mon LOGIN",
                "privs");
  ASSERT_TRUE(GrantHelperAccess(admin, "mon").ok());

  // Schema usage alone runs nothing: EXECUTE was revoked from PUBLIC.
  auto plain = pg_->Open("privs", "plain");
  for (const char* call : kCalls) {
    auto rows = plain.Query(call);
    ASSERT_FALSE(rows.ok()) << call;
    EXPECT_EQ(rows.error().code(), "42501") << call << ": " << rows.error().text();
  }

  // Another role's session, waiting in a statement with a marker text.
  auto other = pg_->Open("privs", "postgres", "application_name=h7other");
  std::thread sleeper([&] { (void)other.Exec("SELECT pg_sleep(20) /* h7-secret-marker */"); });

  auto mon = pg_->Open("privs", "mon");
  auto seesMarker = [&](const std::string& sql) {
    auto rows = mon.Query(sql);
    EXPECT_TRUE(rows.ok()) << (rows.ok() ? "" : rows.error().text());
    bool seen = false;
    std::string query;
    while (rows.ok() && rows->Next()) {
      sql::NullString q;
      auto cols = rows->Columns();
      std::vector<sql::NullString> vals(cols->size());
      std::vector<sql::Dest> dests;
      for (auto& v : vals) dests.emplace_back(&v);
      EXPECT_TRUE(rows->ScanInto(dests).ok());
      for (auto& v : vals) {
        if (v.String.find("h7-secret-marker") != std::string::npos) seen = true;
        EXPECT_EQ(v.String.find("h7-fake"), std::string::npos);
      }
    }
    return seen;
  };
  bool seen = false;
  for (int i = 0; i < 200 && !seen; ++i) {
    seen = seesMarker("SELECT * FROM quorvantide.get_stat_activity()");
    if (!seen) usleep(20000);
  }
  EXPECT_TRUE(seen) << "the granted role reads the other session's text";
  EXPECT_FALSE(seesMarker("SELECT query FROM pg_stat_activity")) << "but not without the helper";

  // The caller's own pg_stat_activity (pg_temp comes first for it) changes
  // nothing inside the helper.
  ASSERT_TRUE(mon.Exec("CREATE TEMP VIEW pg_stat_activity AS SELECT datname, usename, query_start, "
                       "state_change, 'h7-fake'::text AS query, state, application_name, pid, "
                       "client_addr, client_port, wait_event_type, wait_event, backend_type FROM "
                       "pg_catalog.pg_stat_activity")
                  .ok());
  std::string shadowed;
  ASSERT_TRUE(mon.QueryRow("SELECT query FROM pg_stat_activity LIMIT 1").Scan(&shadowed).ok());
  EXPECT_EQ(shadowed, "h7-fake");
  EXPECT_TRUE(seesMarker("SELECT * FROM quorvantide.get_stat_activity()"));

  pg_->MustPsql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = 'h7other'");
  sleeper.join();
}

}  // namespace
}  // namespace agents::ri_rizar_oreruru::helper_funcs
