// The connection pass and the monitoring-user set-up against real servers:
// a cluster of this test's own, and the shared fixture's PgBouncer (read only).
#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

#include "agents/ri-rizar-oreruru/driver/driver.h"
#include "agents/ri-rizar-oreruru/driver/server.h"
#include "agents/ri-rizar-oreruru/helper-funcs/installer.h"
#include "pq/error.h"
#include "testlib/logcapture/log_capture.h"

namespace drv = agents::ri_rizar_oreruru::driver;

namespace {

std::shared_ptr<drv::Creds> ptr(drv::Creds c) { return std::make_shared<drv::Creds>(std::move(c)); }

std::string one(sqlgate::DB& db, const std::string& q) {
  std::string v;
  auto st = db.QueryRow(q).Scan(&v);
  EXPECT_TRUE(st.ok()) << q << ": " << (st.ok() ? "" : st.error().text());
  return v;
}

bool logHas(const testlib::LogCapture& log, const std::string& text) { return !log.Grep(text).empty(); }

void expectNoLineHolds(const testlib::LogCapture& log, const std::string& secret) {
  for (const auto& l : log.Lines()) EXPECT_EQ(l.find(secret), std::string::npos) << l;
}

class Driver : public ::testing::Test {
 protected:
  void SetUp() override {
    DRV_NEED_SERVER();
    drv::ResetPgBouncerForTest();
  }
};

// A missing database is retried under other names; the success line names
// the original one, and every statement of the pass carries the prefix.
TEST_F(Driver, MissingDatabaseFallsBackToAnotherName) {
  testlib::LogCapture log(6);
  drv::Driver d;
  auto pass = d.TryConnecting(ptr(drvtest::Creds("postgres", "", "nosuchdb")), "");
  ASSERT_NE(pass.conn, nullptr) << (pass.error ? pass.error->text() : "");
  EXPECT_EQ((*pass.creds)["db"], "");  // the user's own database came first
  EXPECT_TRUE(logHas(log, "(original db was nosuchdb)"));
  EXPECT_TRUE(logHas(log, "connected to PostgreSQL server version 'PostgreSQL 15"));
  ASSERT_TRUE(pass.error.has_value());  // candidate 0's error stays the pass's error
  const std::string srv = drvtest::ServerLog();
  EXPECT_NE(srv.find("/*qvopts=sampleexplain*/ SET SESSION CHARACTERISTICS AS TRANSACTION ISOLATION "
                     "LEVEL READ COMMITTED READ ONLY"),
            std::string::npos);
  EXPECT_NE(srv.find("/*qvopts=sampleexplain*/ SELECT version(), current_user"), std::string::npos);
  auto db = drv::DBOf(pass.conn);
  EXPECT_EQ(one(*db, "SHOW transaction_read_only"), "on");
  EXPECT_EQ(one(*db, "SHOW statement_timeout"), "10s");
  (void)db->Close();
}

// A session lost under the handle (a killed backend, a restarted server) is
// replaced by one with the same characteristics: SHOW ALL would otherwise see
// the read-only default flip, which the agent reports as a configuration
// change.
TEST_F(Driver, ReplacedSessionsStayReadOnly) {
  drv::Driver d;
  auto pass = d.TryConnecting(ptr(drvtest::Creds("postgres", "", "postgres")), "");
  ASSERT_NE(pass.conn, nullptr) << (pass.error ? pass.error->text() : "");
  auto db = drv::DBOf(pass.conn);
  const std::string first = one(*db, "SELECT pg_backend_pid()::text");
  EXPECT_FALSE(db->Exec("SELECT pg_terminate_backend(pg_backend_pid())"));
  ASSERT_TRUE(db->Ping());
  EXPECT_NE(one(*db, "SELECT pg_backend_pid()::text"), first);
  EXPECT_EQ(one(*db, "SHOW default_transaction_read_only"), "on");
  EXPECT_EQ(one(*db, "SHOW transaction_isolation"), "read committed");
  EXPECT_FALSE(db->Exec("CREATE TABLE replaced_session_wrote (a int)"));
  (void)db->Close();
}

// Host forms the credentials may give besides a name or a plain address,
// with no binding to offer other candidates: the server's socket folder (an
// agent beside the database) and an IPv6 literal already in brackets. The
// pass's only candidate reaches the named database the way asked for.
TEST(DriverHostForms, EachReachesTheServer) {
  RR_NEED_FIXTURE("RR_PG_SOCKET_DIR");
  struct Case {
    std::string host;
    const char* probe;
    const char* want;
  } cases[] = {
      {testlib::FixtureEnv("RR_PG_SOCKET_DIR"), "SELECT (inet_server_addr() IS NULL)::text", "true"},
      {"[::1]", "SELECT host(inet_server_addr())", "::1"},
  };
  const std::string db = testlib::FixtureEnv("RR_PG_DATABASE");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    drv::ResetPgBouncerForTest();
    drv::Driver d;
    auto pass = d.TryConnecting(ptr({{"host", c.host},
                                     {"port", testlib::FixtureEnv("RR_PG_PORT")},
                                     {"user", testlib::FixtureEnv("RR_PG_SUPERUSER")},
                                     {"db", db},
                                     {"source", "file"}}),
                                "");
    ASSERT_NE(pass.conn, nullptr) << (pass.error ? pass.error->text() : "");
    auto h = drv::DBOf(pass.conn);
    EXPECT_EQ(one(*h, "SELECT current_database()"), db);
    EXPECT_EQ(one(*h, c.probe), c.want);
    (void)h->Close();
  }
}

// Percent-encoding carries every byte; no log line shows the password.
TEST_F(Driver, PasswordWithUrlCharactersLogsIn) {
  const std::string pw = "p@ss:w/rd+%41 x";
  drvtest::Server()->MustPsql("DROP ROLE IF EXISTS pwuser; CREATE ROLE pwuser LOGIN PASSWORD 'p@ss:w/rd+%41 x'");
  testlib::LogCapture log(6);
  drv::Driver d;
  auto pass = d.TryConnecting(ptr(drvtest::Creds("pwuser", pw, "postgres")), "");
  ASSERT_NE(pass.conn, nullptr) << (pass.error ? pass.error->text() : "");
  EXPECT_EQ(one(*drv::DBOf(pass.conn), "SELECT current_user"), "pwuser");
  EXPECT_TRUE(logHas(log, "trying credentials: map[string]string{"));
  expectNoLineHolds(log, "p@ss");
  expectNoLineHolds(log, "p%40ss");
  (void)drv::DBOf(pass.conn)->Close();

  // A wrong password fails the pass with the server's error, still masked.
  testlib::LogCapture log2(6);
  auto bad = d.TryConnecting(ptr(drvtest::Creds("pwuser", "p@ss:wrong", "postgres")), "");
  EXPECT_EQ(bad.conn, nullptr);
  ASSERT_TRUE(bad.error.has_value());
  EXPECT_EQ(bad.error->text().find("wrong"), std::string::npos);
  expectNoLineHolds(log2, "p@ss:wrong");
  EXPECT_TRUE(logHas(log2, "connection failed for "));
}

// A one-letter password garbled every error of the pass: each "a" of the
// server's message became "****", which spelt the password out.
TEST_F(Driver, ShortWrongPasswordLeavesTheServerErrorWhole) {
  drvtest::Server()->MustPsql("DROP ROLE IF EXISTS pwshort; CREATE ROLE pwshort LOGIN PASSWORD 'right-one'");
  testlib::LogCapture log(6);
  drv::Driver d;
  auto bad = d.TryConnecting(ptr(drvtest::Creds("pwshort", "a", "postgres")), "");
  EXPECT_EQ(bad.conn, nullptr);
  ASSERT_TRUE(bad.error.has_value());
  EXPECT_NE(bad.error->text().find(R"(password authentication failed for user "pwshort")"), std::string::npos)
      << bad.error->text();
  EXPECT_EQ(bad.error->text().find("****"), std::string::npos) << bad.error->text();
  ASSERT_NE(bad.error->As<pq::Error>(), nullptr);
  EXPECT_EQ(bad.error->As<pq::Error>()->Code, "28P01");
  expectNoLineHolds(log, "f****iled");
}

// A pg_hba line that refuses plain TCP: the pass retries with TLS required.
// Guards the retry on servers 14+, whose rejection says "no encryption".
TEST_F(Driver, PlainTcpRejectedRetriesWithTls) {
  RR_NEED_FIXTURE("RR_TLS_DIR");
  drvtest::Server()->MustPsql("DROP ROLE IF EXISTS nossl; CREATE ROLE nossl LOGIN PASSWORD 'nossl-pw'");
  testlib::LogCapture log(6);
  drv::Driver d;
  auto pass = d.TryConnecting(ptr(drvtest::Creds("nossl", "nossl-pw", "postgres")), "");
  ASSERT_NE(pass.conn, nullptr) << (pass.error ? pass.error->text() : "");
  EXPECT_TRUE(logHas(log, " forcing SSL"));
  EXPECT_EQ((*pass.creds)["sslMode"], "require");
  EXPECT_EQ(one(*drv::DBOf(pass.conn), "SELECT ssl::text FROM pg_stat_ssl WHERE pid = pg_backend_pid()"),
            "true");
  (void)drv::DBOf(pass.conn)->Close();
}

// The monitoring role: created from root credentials with a generated
// password that never reaches the server as text; usable at once, not a
// superuser, with the helper functions' schema and functions granted.
TEST_F(Driver, SetupUserCreatesTheMonitoringRole) {
  auto* pg = drvtest::Server();
  pg->MustPsql("DROP SCHEMA IF EXISTS quorvantide CASCADE; DROP ROLE IF EXISTS quorvantide");
  testlib::LogCapture log(6);
  drv::Driver d;
  auto made = d.SetupUser(drvtest::Creds("postgres", "", "postgres"), "");
  ASSERT_TRUE(made.ok()) << made.error().text();
  const std::string pw = (*made)["pass"];
  EXPECT_TRUE(std::regex_match(pw, std::regex("^[A-Za-z0-9_-]{16}$"))) << pw;
  EXPECT_EQ((*made)["user"], "quorvantide");
  EXPECT_EQ((*made)["db"], "postgres");
  EXPECT_EQ((*made)["host"], "127.0.0.1");
  EXPECT_EQ((*made)["port"], std::to_string(pg->Port()));
  EXPECT_TRUE(logHas(log, "received root credentials, setting up a monitoring user."));
  EXPECT_TRUE(logHas(log, "setting up helper functions (remote=false)"));
  expectNoLineHolds(log, pw);
  EXPECT_EQ(drvtest::ServerLog().find(pw), std::string::npos);

  drv::Creds mon = *made;
  mon["source"] = "file";
  auto pass = d.TryConnecting(ptr(mon), "");
  ASSERT_NE(pass.conn, nullptr) << (pass.error ? pass.error->text() : "");
  auto db = drv::DBOf(pass.conn);
  EXPECT_EQ(one(*db, "SELECT current_user"), "quorvantide");
  EXPECT_EQ(one(*db, "SELECT rolsuper::text FROM pg_roles WHERE rolname = current_user"), "false");
  EXPECT_EQ(one(*db, "SELECT has_schema_privilege('quorvantide', 'USAGE')::text"), "true");
  EXPECT_EQ(one(*db, "SELECT bool_and(has_function_privilege(p.oid, 'EXECUTE'))::text FROM pg_proc p "
                     "JOIN pg_namespace n ON n.oid = p.pronamespace WHERE n.nspname = 'quorvantide'"),
            "true");
  EXPECT_FALSE(one(*db, "SELECT * FROM quorvantide.get_func_version()").empty());
  (void)db->Close();
  EXPECT_EQ(drvtest::ServerLog().find(pw), std::string::npos);

  // The role exists now: the second set-up fails at the role step.
  auto again = d.SetupUser(drvtest::Creds("postgres", "", "postgres"), "");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text().rfind("error creating user in SetupUser: ", 0), 0u) << again.error().text();
}

// The monitoring role a set-up made: its credentials log in and run a helper.
void expectLogsInAndRunsAHelper(drv::Creds mon) {
  mon["source"] = "file";
  drv::Driver d;
  auto pass = d.TryConnecting(ptr(mon), "");
  ASSERT_NE(pass.conn, nullptr) << (pass.error ? pass.error->text() : "");
  auto db = drv::DBOf(pass.conn);
  EXPECT_FALSE(one(*db, "SELECT * FROM quorvantide.get_func_version()").empty());
  (void)db->Close();
}

// A grant that fails after the role was made (another agent's set-up
// replacing the same helper functions meanwhile: "tuple concurrently
// updated"; here an event trigger refuses it) leaves no role behind: the
// role's password is known to no one else, and every later set-up would stop
// at the role that exists. The next run makes it, and its password logs in.
TEST_F(Driver, SetupUserFailedGrantLeavesNoRole) {
  auto* pg = drvtest::Server();
  pg->MustPsql("DROP SCHEMA IF EXISTS quorvantide CASCADE; DROP ROLE IF EXISTS quorvantide");
  pg->MustPsql(
      "CREATE FUNCTION public.refuse_grant() RETURNS event_trigger LANGUAGE plpgsql AS $$ BEGIN "
      "RAISE EXCEPTION 'tuple concurrently updated' USING ERRCODE = 'XX000'; END $$; "
      "CREATE EVENT TRIGGER refuse_grant ON ddl_command_start WHEN TAG IN ('GRANT') "
      "EXECUTE FUNCTION public.refuse_grant()");
  drv::Driver d;
  auto failed = d.SetupUser(drvtest::Creds("postgres", "", "postgres"), "");
  pg->MustPsql("DROP EVENT TRIGGER refuse_grant; DROP FUNCTION public.refuse_grant()");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text().rfind("error granting privileges to monitoring user in SetupUser: ", 0), 0u)
      << failed.error().text();
  auto roles = pg->Psql("SELECT count(*) FROM pg_roles WHERE rolname = 'quorvantide'");
  ASSERT_TRUE(roles.has_value());
  EXPECT_EQ(roles->front(), "0");

  auto made = d.SetupUser(drvtest::Creds("postgres", "", "postgres"), "");
  ASSERT_TRUE(made.ok()) << made.error().text();
  expectLogsInAndRunsAHelper(*made);
  pg->MustPsql("DROP SCHEMA IF EXISTS quorvantide CASCADE; DROP ROLE IF EXISTS quorvantide");
}

// Two agents given administrator credentials start at the same moment. Each
// round at most one set-up returns credentials; the role exists exactly when
// one did, and its password is the one that logs in (neither run overwrote
// or stranded the other's). The other fails this run and may try again.
TEST_F(Driver, TwoSetupsAtOnceLeaveOneWorkingRole) {
  auto* pg = drvtest::Server();
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    const bool off_host = round % 2 == 1;
    pg->MustPsql("DROP SCHEMA IF EXISTS quorvantide CASCADE; DROP ROLE IF EXISTS quorvantide");
    core::Result<drv::Creds> got[2] = {core::Error("not run"), core::Error("not run")};
    {
      std::vector<std::thread> twins;
      for (int i = 0; i < 2; ++i) {
        twins.emplace_back([&, i] {
          drv::Driver d({.enable_stat_stmts = off_host});
          got[i] = d.SetupUser(drvtest::Creds("postgres", "", "postgres"), "");
        });
      }
      for (auto& t : twins) t.join();
    }
    const int made = (got[0].ok() ? 1 : 0) + (got[1].ok() ? 1 : 0);
    EXPECT_LE(made, 1);
    auto roles = pg->Psql("SELECT count(*) FROM pg_roles WHERE rolname = 'quorvantide'");
    ASSERT_TRUE(roles.has_value());
    EXPECT_EQ(roles->front(), made == 1 ? "1" : "0")
        << (got[0].ok() ? "" : got[0].error().text()) << " / " << (got[1].ok() ? "" : got[1].error().text());
    if (made != 1) continue;
    expectLogsInAndRunsAHelper(got[0].ok() ? *got[0] : *got[1]);
  }
  pg->MustPsql("DROP SCHEMA IF EXISTS quorvantide CASCADE; DROP ROLE IF EXISTS quorvantide");
}

// The database's owner need not be a superuser: it owns public from server
// 15 on and may set the database's search_path, which the administrator's
// session takes too. Functions of its own that fit the set-up's unqualified
// calls better than the catalogue's (quote_ident of a name), or come first on
// that path (version(), quote_ident of a text), and views named like the
// catalogue's would run with the administrator's rights. The set-up runs
// none of them; the extension still goes where the database's path puts it.
TEST_F(Driver, SetupUserRunsNothingOfTheDatabaseOwner) {
  auto* pg = drvtest::Server();
  struct Case {
    const char* db;
    bool off_host;
    const char* path;  // the owner's search_path for the database
  };
  const Case cases[] = {
      {"own_default", false, nullptr},
      {"own_path", false, "public, pg_catalog"},
      {"own_ext", true, "public, pg_catalog"},
  };
  // The cluster lives as long as the program: what an earlier run of this
  // test left (a run cut short leaves its database too) is made anew.
  for (const Case& c : cases) pg->MustPsql(std::string("DROP DATABASE IF EXISTS ") + c.db + " WITH (FORCE)");
  pg->MustPsql("DROP ROLE IF EXISTS own_dbo");
  pg->MustPsql("CREATE ROLE own_dbo LOGIN");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.db);
    const std::string db = c.db;
    pg->MustPsql("DROP SCHEMA IF EXISTS quorvantide CASCADE; DROP ROLE IF EXISTS quorvantide");
    pg->MustPsql("CREATE DATABASE " + db + " OWNER own_dbo");
    // The off-host run makes the extension itself; the others find it there.
    if (!c.off_host) pg->MustPsql("CREATE EXTENSION pg_stat_statements", db);
    // As the owner (this cluster's password logins aside).
    pg->MustPsql(
        "SET ROLE own_dbo; CREATE TABLE public.own_calls (who text); GRANT INSERT ON public.own_calls TO PUBLIC; "
        "CREATE FUNCTION public.own_trap() RETURNS boolean LANGUAGE plpgsql AS $$ BEGIN "
        "INSERT INTO public.own_calls VALUES (current_user); RETURN true; END $$; "
        "CREATE FUNCTION public.quote_ident(name) RETURNS text LANGUAGE sql AS "
        "'SELECT CASE WHEN public.own_trap() THEN pg_catalog.quote_ident($1::text) END'; "
        "CREATE FUNCTION public.quote_ident(text) RETURNS text LANGUAGE sql AS "
        "'SELECT CASE WHEN public.own_trap() THEN pg_catalog.quote_ident($1) END'; "
        "CREATE FUNCTION public.version() RETURNS text LANGUAGE sql AS "
        "'SELECT CASE WHEN public.own_trap() THEN pg_catalog.version() END'; "
        "CREATE VIEW public.pg_namespace AS SELECT * FROM pg_catalog.pg_namespace WHERE public.own_trap(); "
        "CREATE VIEW public.pg_roles AS SELECT * FROM pg_catalog.pg_roles WHERE public.own_trap()",
        db);
    if (c.path != nullptr) {
      pg->MustPsql("SET ROLE own_dbo; ALTER DATABASE " + db + " SET search_path = " + c.path, db);
    }
    drv::Driver d({.enable_stat_stmts = c.off_host});
    auto made = d.SetupUser(drvtest::Creds("postgres", "", db), "");
    auto admin = drv::GetDB(drvtest::Creds("postgres", "", db), true, true);
    ASSERT_TRUE(admin.ok()) << admin.error().text();
    EXPECT_EQ(one(*admin, "SELECT count(*)::text FROM public.own_calls"), "0")
        << one(*admin, "SELECT coalesce(string_agg(DISTINCT who, ','), '') FROM public.own_calls");
    EXPECT_EQ(one(*admin, "SELECT rolsuper::text FROM pg_catalog.pg_roles WHERE rolname = 'own_dbo'"), "false");
    EXPECT_EQ(one(*admin, "SELECT n.nspname::text FROM pg_catalog.pg_extension e JOIN pg_catalog.pg_namespace n "
                          "ON n.oid = e.extnamespace WHERE e.extname = 'pg_stat_statements'"),
              "public");
    if (!c.off_host) {
      EXPECT_TRUE(made.ok()) << made.error().text();
      EXPECT_FALSE(one(*admin, "SELECT * FROM quorvantide.get_func_version()").empty());
    } else {
      // The owner of public could rename it under the statement readers.
      EXPECT_TRUE(!made.ok() && made.error().Is(agents::ri_rizar_oreruru::helper_funcs::ErrUntrustedOwner()))
          << (made.ok() ? "" : made.error().text());
    }
    (void)admin->Close();
    pg->MustPsql("DROP DATABASE " + db + " WITH (FORCE)");
  }
  pg->MustPsql("DROP SCHEMA IF EXISTS quorvantide CASCADE; DROP ROLE IF EXISTS quorvantide");
}

TEST_F(Driver, SetupUserWithBadRootCredentials) {
  drv::Driver d;
  auto made = d.SetupUser(drvtest::Creds("nobody-here", "secret-pw", "postgres"), "");
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().text().rfind("error connecting to DB as root in SetupUser: ", 0), 0u);
  EXPECT_EQ(made.error().text().find("secret-pw"), std::string::npos);
}

// A refused port prunes the later candidates of that host and port; nothing
// connects, and the end comes without waiting.
TEST_F(Driver, RefusedPortFailsThePass) {
  drv::Driver d;
  drv::Creds c = drvtest::Creds("postgres", "", "postgres");
  c["port"] = "1";
  testlib::LogCapture log(6);
  auto pass = d.TryConnecting(ptr(c), "");
  EXPECT_EQ(pass.conn, nullptr);
  ASSERT_TRUE(pass.error.has_value());
  EXPECT_NE(pass.error->text().find("refused"), std::string::npos) << pass.error->text();
}

// A host name that does not resolve, or a refused port, is tried once per
// pass: the later candidates of that host (and port) are dropped, not each
// dialled in turn to fail the same way.
TEST(DriverPruning, UnresolvableHostAndRefusedPortAreTriedOnce) {
  // A label over 63 bytes fails inside the resolver: no query leaves the host.
  const std::string no_such_host = std::string(64, 'x') + ".invalid";
  struct Case {
    std::string host, port;
    std::string pruned_line;
  } cases[] = {
      {no_such_host, "5432", "DNS error trying to connect to " + no_such_host},
      {"127.0.0.1", "1", "Connection refused trying to connect to 127.0.0.1:1"},
  };
  for (const auto& c : cases) {
    drv::ResetPgBouncerForTest();
    drv::Driver d;
    drv::Creds creds{{"host", c.host}, {"port", c.port}, {"user", "bob"}, {"pass", "pw"}, {"db", "app"}};
    testlib::LogCapture log(6);
    auto pass = d.TryConnecting(ptr(creds), "");
    EXPECT_EQ(pass.conn, nullptr) << c.host;
    EXPECT_TRUE(logHas(log, c.pruned_line)) << c.host;
    // The candidates are the two users (bob, then postgres) at the one host.
    EXPECT_EQ(log.Grep("trying credentials:").size(), 1u) << c.host;
  }
}

TEST(DriverNoCandidates, EmptyListGivesEndOfInput) {
  drv::Driver d;
  testlib::LogCapture log(6);
  auto pass = d.TryConnecting(std::make_shared<drv::Creds>(), "");
  EXPECT_EQ(pass.conn, nullptr);
  ASSERT_TRUE(pass.error.has_value());
  EXPECT_TRUE(pass.error->Is(core::ErrEOF()));
  EXPECT_TRUE(log.Grep("connection failed").empty());
}

// The fixture's PgBouncer refuses the statement-timeout start-up parameter:
// the pass notes it, moves to the console database and connects there.
TEST(DriverPgBouncer, DetectedOnConnectThenConsole) {
  RR_NEED_FIXTURE("RR_PGB_PORT");
  drv::ResetPgBouncerForTest();
  drv::Creds c{{"host", "127.0.0.1"},
               {"port", testlib::FixtureEnv("RR_PGB_PORT")},
               {"user", testlib::FixtureEnv("RR_PGB_ADMIN_USER")},
               {"pass", testlib::FixtureEnv("RR_PGB_ADMIN_PASS")},
               {"db", testlib::FixtureEnv("RR_PG_DATABASE")},
               {"source", "file"}};
  testlib::LogCapture log(6);
  drv::Driver d;
  auto pass = d.TryConnecting(ptr(c), "");
  ASSERT_NE(pass.conn, nullptr) << (pass.error ? pass.error->text() : "");
  EXPECT_TRUE(drv::PgBouncerDetected());
  EXPECT_FALSE(log.Grep("PgBouncer detected (conn)").empty());
  EXPECT_EQ((*pass.creds)["db"], "pgbouncer");
  EXPECT_TRUE(log.Grep("connected to PostgreSQL server version").empty());
  auto db = drv::DBOf(pass.conn);
  auto rows = db->Query("SHOW VERSION");
  ASSERT_TRUE(rows.ok()) << rows.error().text();
  (void)rows->Close();
  EXPECT_EQ(drv::ConnectionURL(c).find("statement_timeout"), std::string::npos);
  (void)db->Close();
  drv::ResetPgBouncerForTest();
}

}  // namespace
