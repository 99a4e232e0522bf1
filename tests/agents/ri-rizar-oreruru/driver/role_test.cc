// Role capabilities and classification on real roles, the helper-function
// version check and the two events.
#include <gtest/gtest.h>

#include <atomic>

#include "agents/ri-rizar-oreruru/driver/server.h"
#include "agents/ri-rizar-oreruru/helper-funcs/installer.h"
#include "agents/ri-rizar-oreruru/role/role.h"
#include "pq/driver.h"
#include "pq/error.h"
#include "pq/fakebackend.h"
#include "core/context.h"
#include "core/task.h"
#include "testlib/logcapture/log_capture.h"
#include "testlib/wait/wait_until.h"

namespace drv = agents::ri_rizar_oreruru::driver;
namespace role = agents::ri_rizar_oreruru::role;
namespace eventreporter = agents::eventreporter;

namespace {

TEST(RoleCapabilities, Table) {
  struct Case {
    std::string role;
    role::Capabilities want;  // size, explain, activity
  } cases[] = {
      {"", {false, true, true}},
      {"superuser", {false, false, false}},
      {"rds_superuser", {false, false, false}},
      {"pg_monitor", {false, true, false}},
      {"pg_read_all_stats", {true, true, false}},
      {"heroku", {true, false, false}},
      {"admin", {false, false, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(role::CapabilitiesOf(c.role), c.want) << c.role;
}

TEST(RoleClassification, CountsTable) {
  struct Case {
    int64_t c[5];
    std::string want;
    std::string line;
  } cases[] = {
      {{1, 1, 1, 1, 1}, "superuser", "getStdDbRole: user has superuser privileges"},
      {{0, 1, 1, 0, 0}, "rds_superuser", "getStdDbRole: user has rds_superuser privileges"},
      {{0, 0, 1, 1, 1}, "pg_monitor", "getStdDbRole: user has pg_monitor privileges"},
      {{0, 0, 0, 1, 1}, "pg_read_all_stats",
       "getStdDbRole: user has pg_read_all_stats and pg_stat_scan_tables privileges"},
      {{0, 0, 0, 1, 0}, "", ""},
      {{0, 0, 0, 0, 0}, "", ""},
  };
  for (const auto& c : cases) {
    testlib::LogCapture log(6);
    EXPECT_EQ(role::ClassifyRoleCounts(c.c[0], c.c[1], c.c[2], c.c[3], c.c[4]), c.want);
    if (c.line.empty()) {
      EXPECT_TRUE(log.Lines().empty());
    } else {
      EXPECT_EQ(log.Grep(c.line).size(), 1u);
    }
  }
}

// Real roles of a real server, logged in as each.
TEST(RoleClassification, RealRoles) {
  DRV_NEED_SERVER();
  auto* pg = drvtest::Server();
  pg->MustPsql(
      "DO $$ DECLARE r text; BEGIN FOREACH r IN ARRAY ARRAY['r_mon','r_stats','r_stats_only','r_plain'] "
      "LOOP EXECUTE format('DROP ROLE IF EXISTS %I', r); "
      "EXECUTE format('CREATE ROLE %I LOGIN PASSWORD %L', r, 'pw'); END LOOP; END $$;"
      "GRANT pg_monitor TO r_mon; GRANT pg_read_all_stats, pg_stat_scan_tables TO r_stats;"
      "GRANT pg_read_all_stats TO r_stats_only;");
  struct Case {
    std::string user, pass, want;
  } cases[] = {{"postgres", "", "superuser"},
               {"r_mon", "pw", "pg_monitor"},
               {"r_stats", "pw", "pg_read_all_stats"},
               {"r_stats_only", "pw", ""},
               {"r_plain", "pw", ""}};
  for (const auto& c : cases) {
    auto db = drv::GetDB(drvtest::Creds(c.user, c.pass, "postgres"), true, true);
    ASSERT_TRUE(db.ok()) << c.user << ": " << db.error().text();
    EXPECT_EQ(role::GetStdDbRole(*db), c.want) << c.user;
    (void)db->Close();
  }
}

TEST(HelperVersion, Table) {
  struct Case {
    std::string version;
    bool ok;
    std::string line;
  } cases[] = {
      {"PG96-20211012", true, "Helper functions PG96-20211012 >= 20160415"},
      {"PG15-20160415", true, "Helper functions PG15-20160415 >= 20160415"},
      {"PG15-20160414", false, "Helper functions too old: PG15-20160414 < 20160415"},
      {"PG15-20211012-extra", true, ""},
      {"XX15-20211012", false, "Invalid helper functions version: XX15-20211012"},
      {"PG-20211012", false, "Invalid helper functions version: PG-20211012"},
      {"PG1520211012", false, "Invalid helper functions version:"},
      {"PG15-", false, "Invalid helper functions version:"},
  };
  for (const auto& c : cases) {
    testlib::LogCapture log(6);
    EXPECT_EQ(role::HelperVersionOk(c.version, role::kMinHelperVersion), c.ok) << c.version;
    if (!c.line.empty()) {
      EXPECT_EQ(log.Grep(c.line).size(), 1u) << c.version;
    }
  }
}

TEST(HelperVersion, NotInstalledIsFalseWithoutALogLine) {
  DRV_NEED_SERVER();
  // The cluster lives as long as the program: a database left by an earlier
  // run is made anew, so no helper can be in it.
  drvtest::Server()->MustPsql("DROP DATABASE IF EXISTS nohelpers WITH (FORCE)");
  drvtest::Server()->MustPsql("CREATE DATABASE nohelpers");
  auto db = drv::GetDB(drvtest::Creds("postgres", "", "nohelpers"), true, true);
  ASSERT_TRUE(db.ok());
  testlib::LogCapture log(6);
  EXPECT_FALSE(role::HelperFuncsAvailable(*db, role::kMinHelperVersion));
  EXPECT_TRUE(log.Lines().empty());
  (void)db->Close();
}

// The role and helper questions of start-up, asked while the server is away
// (restarting as the agent starts), are asked again once it is back: the
// answers are the server's, not the empty role and "no helpers" (which gave
// a false lacks-privileges event and kept the process list off for the run).
// A shut-down ends the waits with no answer.
TEST(RoleDetection, AQuestionThatCouldNotRunIsAskedAgain) {
  TESTPG_NEED_SERVERS();
  auto pg = testpg::Scratch::Start();
  ASSERT_NE(pg, nullptr);
  {
    auto admin = pg->Open("postgres");
    ASSERT_TRUE(agents::ri_rizar_oreruru::helper_funcs::SetupFunctions(admin, false).ok());
    (void)admin.Close();
  }
  struct Case {
    bool read_role;
    bool shut_down;  // while the server is away
    std::string want_role;
  } cases[] = {{true, false, "superuser"}, {false, false, ""}, {true, true, ""}};
  for (const Case& c : cases) {
    auto db = pg->Open("postgres");
    ASSERT_TRUE(db.Ping().ok());
    ASSERT_EQ(pg->PgCtl({"stop", "-m", "fast", "-w"}).status, 0);
    core::FakeClock clock;
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    testlib::LogCapture log;
    std::optional<role::Detected> got;
    auto task = core::StartTask("detect", [&, ctx = ctx] {
      got = role::DetectAtStart(db, c.read_role, role::kMinHelperVersion, ctx, clock);
    });
    // Waiting on the fake clock after the question that could not be run.
    ASSERT_TRUE(testlib::WaitUntil([&] { return clock.PendingTimers() > 0; }));
    auto st = pg->PgCtl({"start", "-w", "-l", pg->LogFile()});
    ASSERT_EQ(st.status, 0) << st.out;
    if (c.shut_down) {
      cancel();
    } else {
      clock.Advance(std::chrono::seconds(5));
    }
    task.Join();
    cancel();
    EXPECT_EQ(log.Grep(c.read_role ? "getStdDbRole query could not be run, trying again:"
                                   : "helper functions check could not be run, trying again:")
                  .size(),
              1u);
    EXPECT_TRUE(log.Grep("getStdDbRole query failed:").empty());
    if (c.shut_down) {
      EXPECT_FALSE(got.has_value());
    } else {
      ASSERT_TRUE(got.has_value()) << c.read_role;
      EXPECT_EQ(got->role, c.want_role);
      EXPECT_TRUE(got->helper_funcs);
    }
    (void)db.Close();
  }
}

// Runs the start-up's detection, reading the role, on a thread of its own
// until it ends or waits to ask again (a timer on its fake clock): an answer
// that is the server's must end it at once.
std::optional<role::Detected> detectAnswered(sqlgate::DB& db) {
  core::FakeClock clock;
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  std::optional<role::Detected> got;
  std::atomic<bool> ended{false};
  auto task = core::StartTask("detect", [&, ctx = ctx] {
    got = role::DetectAtStart(db, true, role::kMinHelperVersion, ctx, clock);
    ended = true;
  });
  EXPECT_TRUE(testlib::WaitUntil([&] { return ended.load() || clock.PendingTimers() > 0; }));
  EXPECT_TRUE(ended.load()) << "the answered question is asked again";
  cancel();
  task.Join();
  return got;
}

// The role question answered with an error of the statement itself (here an
// internal error) is the server's answer, given as the empty role at once,
// as a refusal is; only a failure that says nothing of the statement (a
// timeout, a lost connection: AQuestionThatCouldNotRunIsAskedAgain) is asked
// again. Asked again, such an error held the start-up for the agent's life.
TEST(RoleDetection, ARoleQueryAnsweredWithAnErrorIsNoRole) {
  for (const char* code : {"XX000", "22012"}) {
    SCOPED_TRACE(code);
    auto fb = pqtest::FakeBackend::Listen();
    fb->Run(pqtest::FirstQueryFailsThen(
        code, pqtest::RowDescription({{.name = "get_func_version", .oid = 25}}) +
                  pqtest::DataRow({std::string("PG15-20211012")}) + pqtest::CommandComplete("SELECT 1")));
    pq::RegisterDriver();
    auto db = sqlgate::Open("postgres", fb->Dsn());
    ASSERT_TRUE(db.ok()) << db.error().text();
    testlib::LogCapture log(6);
    auto got = detectAnswered(*db);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->role, "");
    EXPECT_TRUE(got->helper_funcs);
    EXPECT_EQ(log.Grep("getStdDbRole query failed:").size(), 1u);
    EXPECT_TRUE(log.Grep("trying again").empty());
    (void)db->Close();
  }
}

// A helper-function check that ran and was answered, though not with a
// usable version (a NULL, no row, an error the function raises itself, a row
// of another shape), is the server's lasting answer: no helpers, at once, as
// a missing function is. Asked again as if it had not run, start-up waited on it for the
// agent's life and started none of its pollers.
TEST(RoleDetection, AnUnusableHelperAnswerIsNoHelpers) {
  DRV_NEED_SERVER();
  auto* pg = drvtest::Server();
  struct Case {
    std::string db, function;
  } cases[] = {
      {"helper_null", "RETURNS text LANGUAGE sql AS $$ SELECT NULL::text $$"},
      {"helper_norow", "RETURNS SETOF text LANGUAGE sql AS $$ SELECT 'PG15-20211012' WHERE false $$"},
      {"helper_raises", "RETURNS text LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION 'broken'; END $$"},
      // A row the check cannot read: the server answered all the same.
      {"helper_two_columns", "RETURNS TABLE(v text, d text) LANGUAGE sql AS $$ SELECT 'PG15-20211012', 'x' $$"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.db);
    pg->MustPsql("DROP DATABASE IF EXISTS " + c.db);
    pg->MustPsql("CREATE DATABASE " + c.db);
    pg->MustPsql("CREATE SCHEMA quorvantide; CREATE FUNCTION quorvantide.get_func_version() " + c.function, c.db);
    auto db = drv::GetDB(drvtest::Creds("postgres", "", c.db), true, true);
    ASSERT_TRUE(db.ok()) << db.error().text();
    testlib::LogCapture log(6);
    auto got = detectAnswered(*db);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->role, "superuser");
    EXPECT_FALSE(got->helper_funcs);
    EXPECT_TRUE(log.Grep("trying again").empty());
    (void)db->Close();
  }
}

TEST(NeedsPrivilege, OneEventPerFeature) {
  role::Privileges p(7);
  auto events = std::optional<eventreporter::EventsChan>(eventreporter::EventsChan(2));
  std::string a = p.NeedsPrivilege("pg_stat_statements", "cannot read", events);
  std::string b = p.NeedsPrivilege("pg_stat_statements", "cannot read", events);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a, b);
  auto ev = events->TryReceive();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->Type, "PostgreSQL User Lacks Privileges");
  EXPECT_EQ(ev->Level, "warn");
  EXPECT_EQ(ev->Message, "cannot read");
  EXPECT_EQ(ev->Host, 7u);
  EXPECT_EQ(ev->UUID, a);
  EXPECT_FALSE(events->TryReceive().has_value());
  EXPECT_EQ(p.NeedsPrivilege("other", "m", std::nullopt), "");
}

// A full queue costs the event, not the feature: the next call sends it.
TEST(NeedsPrivilege, FullQueueTriesAgainNextCall) {
  role::Privileges p(1);
  auto events = std::optional<eventreporter::EventsChan>(eventreporter::EventsChan(1));
  ASSERT_TRUE(events->TrySend(api_client::Event{}));
  EXPECT_EQ(p.NeedsPrivilege("f", "m", events), "");
  (void)events->TryReceive();
  std::string id = p.NeedsPrivilege("f", "m", events);
  EXPECT_FALSE(id.empty());
  EXPECT_EQ(events->TryReceive()->UUID, id);
}

// A role at its connection limit: the server's 53300 error queues one event
// per error; with the queue full the poller goes on after a warning.
TEST(HandleQueryErr, RoleAtConnectionLimit) {
  DRV_NEED_SERVER();
  drvtest::Server()->MustPsql("DROP ROLE IF EXISTS r_limited; CREATE ROLE r_limited LOGIN PASSWORD 'pw' CONNECTION LIMIT 0");
  auto db = drv::GetDB(drvtest::Creds("r_limited", "pw", "postgres"), true, true);
  ASSERT_FALSE(db.ok());
  const pq::Error* pe = db.error().As<pq::Error>();
  ASSERT_NE(pe, nullptr) << db.error().text();
  EXPECT_EQ(pe->Code.str(), "53300");

  auto events = std::optional<eventreporter::EventsChan>(eventreporter::EventsChan(1));
  role::HandleQueryErr(db.error(), events, 3);
  auto ev = events->TryReceive();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->Type, "No PostgreSQL Connections Available");
  EXPECT_EQ(ev->Message, role::kNoConnectionsMessage);
  EXPECT_EQ(ev->Host, 3u);
  EXPECT_EQ(ev->UUID.size(), 32u);
  EXPECT_FALSE(events->TryReceive().has_value());

  ASSERT_TRUE(events->TrySend(api_client::Event{}));
  testlib::LogCapture log(6);
  role::HandleQueryErr(db.error(), events, 3);
  EXPECT_EQ(log.Grep("unable to send event to events channel").size(), 1u);
  // Other errors queue nothing.
  (void)events->TryReceive();
  role::HandleQueryErr(core::Error("connection refused"), events, 3);
  EXPECT_FALSE(events->TryReceive().has_value());
}

}  // namespace
