// selector_test.cc: statement selection against real servers: the shared
// fixture (read only) and a cluster of this test's own, where old server
// layouts are imitated by views on a role's search_path.
#include "agents/ri-rizar-oreruru/statements/selector.h"

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "agents/ri-rizar-oreruru/statements/prefix.h"
#include "agents/ri-rizar-oreruru/statements/server.h"
#include "agents/ri-rizar-oreruru/testpg/scratch.h"
#include "core/latch.h"
#include "pq/driver.h"
#include "sql/sql.h"
#include "agents/ri-rizar-oreruru/statements/statement_log.h"

namespace agents::ri_rizar_oreruru::statements {
namespace {

using statements_test::BackendPid;
using statements_test::LoggedBetween;
using statements_test::Mark;

// An unset variable reads as empty; building a std::string from the null pointer would be
// undefined.
std::string env(const char* n) {
  const char* v = std::getenv(n);
  return v ? v : "";
}

// One cluster of our own for the whole binary: pg_stat_statements preloaded.
class CatalogueOwnServer : public testpg::ScratchSuite {};

TEST(CatalogueFixture, NewestVariantsAndASecondCallSendsNothing) {
  if (env("RR_PG_HOST").empty()) {
    // Where servers are required, a missing fixture is a failure; elsewhere the test is skipped.
    if (testpg::RequireServers()) FAIL() << "fixture environment missing";
    GTEST_SKIP() << "no fixture";
  }
  pq::RegisterDriver();
  sqlgate::SetConcurrency(1);
  // log_statement=all for this session only: the server's log shows what it ran.
  auto db = sqlgate::Open("postgres", "host=" + env("RR_PG_HOST") + " port=" + env("RR_PG_PORT") +
                                          " dbname=" + env("RR_PG_DATABASE") +
                                          " user=postgres sslmode=disable log_statement=all");
  ASSERT_TRUE(db.ok());
  Catalogue cat(/*host_id=*/7);
  auto t0 = cat.ServerQuery(*db, StatementType::kStatementsByPK);
  ASSERT_TRUE(t0.ok()) << t0.error().text();
  // The current layout yields 21 columns. pg_stat_statements(false) leaves the query texts out,
  // and the factor 1000 turns the view's milliseconds into microseconds.
  EXPECT_EQ(*t0, "SELECT userid::varchar(10) || ',' || dbid::varchar(10) || ',' || "
                     "queryid::varchar(20), calls, 1000 * total_exec_time, rows, shared_blks_hit, "
                     "shared_blks_read, shared_blks_dirtied, shared_blks_written, local_blks_hit, "
                     "local_blks_read, local_blks_dirtied, local_blks_written, temp_blks_read, "
                     "temp_blks_written, 1000 * blk_read_time, 1000 * blk_write_time, dbid, userid, "
                     "plans, 1000 * total_plan_time, wal_bytes FROM pg_stat_statements(false) WHERE "
                     "userid IS NOT NULL AND dbid IS NOT NULL AND queryid IS NOT NULL");
  EXPECT_EQ(cat.TotalTimeMultiplier(), "1000");
  auto t5 = cat.ServerQuery(*db, StatementType::kActivity);
  ASSERT_TRUE(t5.ok()) << t5.error().text();
  // Variants are tried against the newest layout first here, so a current server gets the first
  // entry of the list.
  EXPECT_EQ(*t5, Lookup(StatementType::kActivity)->versions[0].text);  // "10.0"

  // The text lookups take untyped text arguments; the server infers oid,
  // oid, bigint for the key and text for the MD5.
  auto t3 = cat.ServerQuery(*db, StatementType::kStatementTextByPK);
  ASSERT_TRUE(t3.ok());
  EXPECT_TRUE(db->Query(*t3, "10", "16384", "123").ok());
  auto t4 = cat.ServerQuery(*db, StatementType::kStatementTextByMD5);
  ASSERT_TRUE(t4.ok());
  EXPECT_TRUE(db->Query(*t4, "0123456789abcdef0123456789abcdef").ok());

  // The fixture's log is shared with other sessions, so the lines are picked by this backend's pid
  // as well as by the two marks.
  int64_t pid = BackendPid(*db);
  Mark(*db, "h7-second-from");
  // Both texts must now come from the catalogue's memory. With log_statement=all, any probe sent
  // between the marks would show up in the log and make the list below non-empty.
  EXPECT_EQ(*cat.ServerQuery(*db, StatementType::kStatementsByPK), *t0);
  EXPECT_EQ(*cat.ServerQuery(*db, StatementType::kActivity), *t5);
  Mark(*db, "h7-second-to");
  EXPECT_TRUE(LoggedBetween(env("RR_PG_SOCKET_DIR") + "/postgres.log", pid, "h7-second-from",
                            "h7-second-to")
                  .empty());
}

// The server keeps reporting its own, newer version while the roles see older columns, so a choice
// made by version number alone would fail here.
TEST_F(CatalogueOwnServer, OlderLayoutsOnTheSearchPath) {
  NewDatabase("older");
  // 9.5's pg_stat_activity: state_change but no wait events, no backend_type.
  pg_->MustPsql(
      "CREATE SCHEMA pg95; CREATE VIEW pg95.pg_stat_activity AS SELECT datid, datname, pid, "
      "usesysid, usename, application_name, client_addr, client_hostname, client_port, "
      "backend_start, xact_start, query_start, state_change, wait_event IS NOT NULL AS waiting, "
      "state, backend_xid, backend_xmin, query FROM pg_catalog.pg_stat_activity;"
      "CREATE ROLE r95 LOGIN; GRANT USAGE ON SCHEMA pg95 TO r95; GRANT SELECT ON ALL TABLES IN "
      "SCHEMA pg95 TO r95; ALTER ROLE r95 SET search_path = pg95, pg_catalog",
      "older");
  // 9.4's pg_stat_statements: total_time, queryid, no plans and WAL columns.
  pg_->MustPsql(
      "CREATE SCHEMA pg94;"
      "CREATE FUNCTION pg94.pg_stat_statements(showtext boolean, OUT userid oid, OUT dbid oid, OUT "
      "queryid bigint, OUT query text, OUT calls bigint, OUT total_time double precision, OUT rows "
      "bigint, OUT shared_blks_hit bigint, OUT shared_blks_read bigint, OUT shared_blks_dirtied "
      "bigint, OUT shared_blks_written bigint, OUT local_blks_hit bigint, OUT local_blks_read "
      "bigint, OUT local_blks_dirtied bigint, OUT local_blks_written bigint, OUT temp_blks_read "
      "bigint, OUT temp_blks_written bigint, OUT blk_read_time double precision, OUT "
      "blk_write_time double precision) RETURNS SETOF record AS $$ SELECT userid, dbid, queryid, "
      "query, calls, total_exec_time, rows, shared_blks_hit, shared_blks_read, "
      "shared_blks_dirtied, shared_blks_written, local_blks_hit, local_blks_read, "
      "local_blks_dirtied, local_blks_written, temp_blks_read, temp_blks_written, blk_read_time, "
      "blk_write_time FROM public.pg_stat_statements(showtext) $$ LANGUAGE sql;"
      "CREATE VIEW pg94.pg_stat_statements AS SELECT * FROM pg94.pg_stat_statements(true);"
      "CREATE ROLE r94 LOGIN; GRANT USAGE ON SCHEMA pg94 TO r94; GRANT SELECT ON ALL TABLES IN "
      "SCHEMA pg94 TO r94; ALTER ROLE r94 SET search_path = pg94, public, pg_catalog",
      "older");

  // PostgreSQL searches pg_catalog first unless the path names it. The role's path names it last,
  // so the unqualified pg_stat_activity resolves to the imitation in pg95.
  auto db95 = pg_->Open("older", "r95");
  Catalogue c95(1);
  auto act = c95.ServerQuery(db95, StatementType::kActivity);
  ASSERT_TRUE(act.ok()) << act.error().text();
  EXPECT_EQ(*act, Lookup(StatementType::kActivity)->versions[2].text);  // "default"
  // Comparing texts does not show that the statement runs, so it is also executed as this role,
  // with the prefix in front.
  auto rows = db95.Query(QueryPrefix() + *act);
  ASSERT_TRUE(rows.ok()) << rows.error().text();
  auto cols = rows->Columns();
  ASSERT_TRUE(cols.ok());
  // The same 14 columns that the get_stat_activity() helper in the tests below returns, although
  // this view has no wait_event or backend_type.
  EXPECT_EQ(cols->size(), 14u);
  (void)rows->Close();

  auto db94 = pg_->Open("older", "r94");
  // A catalogue remembers its selections, so another layout needs an instance of its own.
  Catalogue c94(1);
  for (auto t : {StatementType::kStatementsByPK, StatementType::kStatementsByMD5,
                 StatementType::kGroupedStatementsByMD5, StatementType::kStatementTextByPK,
                 StatementType::kStatementTextByMD5, StatementType::kWarmupByPK,
                 StatementType::kWarmupByMD5}) {
    auto text = c94.ServerQuery(db94, t);
    ASSERT_TRUE(text.ok()) << String(t) << ": " << text.error().text();
    // Stays empty when a type has no "9.4" variant, and the comparison below then fails instead of
    // passing unnoticed.
    std::string want;
    for (const auto& v : Lookup(t)->versions) {
      if (v.name == "9.4") want = v.text;
    }
    // The list holds a placeholder where the catalogue puts its multiplier. The 9 is the length of
    // "{TT_MULT}"; a text without the placeholder is compared as it stands.
    size_t at = want.find("{TT_MULT}");
    if (at != std::string::npos) want.replace(at, 9, "1000");
    EXPECT_EQ(*text, want) << String(t);
  }
}

// The extension as pg_upgrade leaves it, at the version of the older server,
// under the newer library: the counter layout follows the view's columns,
// not the server's version.
TEST_F(CatalogueOwnServer, OlderExtensionVersionsUnderTheNewerLibrary) {
  // Two steps are visible in the table. Extension 1.8 brings the plan and WAL columns, which moves
  // the counter types from "9.4" to "13.0". Extension 1.9 adds toplevel to the view, which moves
  // the lookups by key to "14.0". At 1.8 the two columns therefore differ.
  struct Case {
    const char* version;
    const char* counters;  // variant of the counter types
    const char* by_pk;     // variant of the text lookup and warm-up by key
  } cases[] = {{"1.4", "9.4", "9.4"},   {"1.5", "9.4", "9.4"},   {"1.6", "9.4", "9.4"},
               {"1.7", "9.4", "9.4"},   {"1.8", "13.0", "9.4"},  {"1.9", "13.0", "14.0"},
               {"1.10", "13.0", "14.0"}};
  for (const auto& c : cases) {
    std::string name = std::string("ext_") + c.version;
    // Dots would need quoting in a database name: "1.10" becomes ext_1_10.
    std::replace(name.begin(), name.end(), '.', '_');
    // Created without the extension, because CREATE EXTENSION with a chosen version fails where
    // one is already installed.
    NewDatabase(name, /*extension=*/false);
    pg_->MustPsql(std::string("CREATE EXTENSION pg_stat_statements VERSION '") + c.version + "'", name);
    auto db = pg_->Open(name);
    Catalogue cat(1);
    // Builds the expected text from the named variant, with the multiplier filled in. An unknown
    // name gives an empty string, which matches no selected statement.
    auto variant = [](StatementType t, const std::string& want) {
      for (const auto& v : Lookup(t)->versions) {
        if (v.name != want) continue;
        std::string text = v.text;
        if (size_t at = text.find("{TT_MULT}"); at != std::string::npos) text.replace(at, 9, "1000");
        return text;
      }
      return std::string();
    };
    for (auto t : {StatementType::kStatementsByPK, StatementType::kStatementsByMD5,
                   StatementType::kGroupedStatementsByMD5}) {
      auto text = cat.ServerQuery(db, t);
      ASSERT_TRUE(text.ok()) << c.version << " " << String(t) << ": " << text.error().text();
      EXPECT_EQ(*text, variant(t, c.counters)) << c.version << " " << String(t);
      // The statement is run against the extension at this version, so a variant naming a column
      // the view lacks fails here.
      auto rows = db.Query(QueryPrefix() + *text);
      ASSERT_TRUE(rows.ok()) << c.version << " " << String(t) << ": " << rows.error().text();
      auto cols = rows->Columns();
      ASSERT_TRUE(cols.ok());
      // Older layouts have no plan or WAL counters, yet the width stays at 21 for every version in
      // the table.
      EXPECT_EQ(cols->size(), 21u) << c.version << " " << String(t);
      (void)rows->Close();
    }
    for (auto t : {StatementType::kStatementTextByPK, StatementType::kStatementTextByMD5,
                   StatementType::kWarmupByPK, StatementType::kWarmupByMD5}) {
      auto text = cat.ServerQuery(db, t);
      ASSERT_TRUE(text.ok()) << c.version << " " << String(t) << ": " << text.error().text();
      // Only the two types that go by key change with the extension version. Those that go by MD5
      // stay at "9.4" throughout, so for 1.9 the expected variants are "14.0" by key and "9.4" by
      // MD5.
      const bool by_pk = t == StatementType::kStatementTextByPK || t == StatementType::kWarmupByPK;
      EXPECT_EQ(*text, variant(t, by_pk ? c.by_pk : "9.4")) << c.version << " " << String(t);
    }
  }
}

TEST_F(CatalogueOwnServer, OutdatedFunctionsForbidTheDirectVariant) {
  NewDatabase("outdated");
  // An older installation: get_stat_statements (by MD5) but no _pk.
  pg_->MustPsql(
      "CREATE SCHEMA quorvantide; CREATE FUNCTION quorvantide.get_stat_statements() RETURNS "
      "TABLE(c1 text, c2 bigint, c3 double precision, c4 bigint, c5 bigint, c6 bigint, c7 bigint, "
      "c8 bigint, c9 bigint, c10 bigint, c11 bigint, c12 bigint, c13 bigint, c14 bigint, c15 "
      "double precision, c16 double precision, c17 oid, c18 oid, c19 bigint, c20 double "
      "precision, c21 numeric) AS $$ SELECT MD5(query), calls, 1000 * total_exec_time, rows, "
      "shared_blks_hit, shared_blks_read, shared_blks_dirtied, shared_blks_written, "
      "local_blks_hit, local_blks_read, local_blks_dirtied, local_blks_written, temp_blks_read, "
      "temp_blks_written, 1000 * blk_read_time, 1000 * blk_write_time, dbid, userid, plans, 1000 "
      "* total_plan_time, wal_bytes FROM public.pg_stat_statements $$ LANGUAGE sql",
      "outdated");
  // log_statement=all makes the server's log a record of what the catalogue sent, which the loop
  // over the logged lines relies on.
  auto db = pg_->Open("outdated", "postgres", "log_statement=all");
  core::Chan<api_client::Event> events(40);
  Catalogue cat(/*host_id=*/4242);
  cat.SetEventsCh(events);

  int64_t pid = BackendPid(db);
  Mark(db, "h7-outdated-from");
  auto t0 = cat.ServerQuery(db, StatementType::kStatementsByPK);
  Mark(db, "h7-outdated-to");
  ASSERT_FALSE(t0.ok());
  // The schema has helper functions but not the one for this type. That refuses the type, although
  // the extension is there and the direct statement could have run.
  EXPECT_TRUE(t0.error().Is(ErrDatabaseVersionNotSupported()));
  // The error alone does not show that the direct variant was left untried. Its text contains
  // pg_stat_statements(false), so no logged line between the marks may hold that.
  for (const auto& line : LoggedBetween(pg_->LogFile(), pid, "h7-outdated-from", "h7-outdated-to")) {
    EXPECT_EQ(line.find("pg_stat_statements(false)"), std::string::npos) << line;
  }
  // The refusal is per type: the helper by MD5 exists and returns all 21 columns, so it is
  // selected through the same catalogue.
  auto t1 = cat.ServerQuery(db, StatementType::kStatementsByMD5);
  ASSERT_TRUE(t1.ok()) << t1.error().text();
  EXPECT_EQ(*t1, "select * from quorvantide.get_stat_statements()");

  // TryReceive does not wait, so the event has to be in the queue by the time the selections above
  // have returned.
  auto ev = events.TryReceive();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->Type, "Outdated Stored Functions");
  EXPECT_EQ(ev->Level, "warn");
  EXPECT_EQ(ev->Message, "Limited functionality due to outdated Stored Functions");
  EXPECT_EQ(ev->Host, 4242u);
  EXPECT_EQ(ev->UUID.size(), 32u);
  EXPECT_GT(ev->Start, 0u);
  // Two selections have run by now and one event came out. The selection by key is then repeated,
  // to show that a further refusal does not queue another.
  EXPECT_FALSE(events.TryReceive().has_value()) << "one event per process";
  (void)cat.ServerQuery(db, StatementType::kStatementsByPK);
  EXPECT_FALSE(events.TryReceive().has_value());
}

TEST_F(CatalogueOwnServer, OutdatedFlagBeforeTheQueueIsReportedLater) {
  NewDatabase("lateevents");
  // A helper whose names count 20 instead of 21: it still serves its type.
  pg_->MustPsql(
      "CREATE SCHEMA quorvantide; CREATE FUNCTION quorvantide.qm_warmup() RETURNS TABLE(c1 text) "
      "AS $$ SELECT MD5(query) FROM public.pg_stat_statements $$ LANGUAGE sql",
      "lateevents");
  auto db = pg_->Open("lateevents");
  Catalogue cat(1);
  auto t = cat.ServerQuery(db, StatementType::kWarmupByMD5);
  ASSERT_TRUE(t.ok()) << t.error().text();
  // A helper that is flagged as outdated is still selected; the flag only leads to the event.
  EXPECT_EQ(*t, "select * from quorvantide.qm_warmup()");
  // The flag is kept even though there is no queue yet to report it to.
  EXPECT_TRUE(cat.HelperFunctionsOutdated());
  core::Chan<api_client::Event> events(40);
  cat.SetEventsCh(events);
  // Setting the queue sends nothing by itself. The report goes out with the next ServerQuery, even
  // one answered from memory.
  EXPECT_FALSE(events.TryReceive().has_value());
  (void)cat.ServerQuery(db, StatementType::kWarmupByMD5);  // cached, but reports the flag
  EXPECT_TRUE(events.TryReceive().has_value());
}

// Guards the outdated-functions event waiting for room in a full events
// queue (the reporter held up by a service that does not answer) while it
// held the catalogue: every other selection, the query metrics' and the
// sampler's set-up, waited behind it for as long. Only the call that raised
// it waits now, and the event still goes in once there is room.
TEST_F(CatalogueOwnServer, OutdatedEventWaitsForRoomWithoutHoldingTheCatalogue) {
  NewDatabase("fullevents");
  // A helper whose names count 2 instead of 3: flagged, and still used.
  pg_->MustPsql(
      "CREATE SCHEMA quorvantide; CREATE FUNCTION quorvantide.qm_warmup() RETURNS TABLE(c1 text) "
      "AS $$ SELECT MD5(query) FROM public.pg_stat_statements $$ LANGUAGE sql",
      "fullevents");
  // Each thread has its own handle, so if the second selection waits, it waits for the catalogue
  // and not for a connection in use by the first.
  auto raiser_db = pg_->Open("fullevents");
  auto other_db = pg_->Open("fullevents");
  // Room for a single event, which the one queued below takes up, so the raiser's send has to
  // wait.
  core::Chan<api_client::Event> events(1);
  api_client::Event queued;
  queued.Type = "Long Running Query";
  ASSERT_TRUE(events.TrySend(queued));  // full
  Catalogue cat(1);
  cat.SetEventsCh(events);

  // Set only after ServerQuery has returned, so it stays unset for as long as the event waits for
  // room.
  core::Latch raised;
  std::thread raiser([&] {
    auto t = cat.ServerQuery(raiser_db, StatementType::kWarmupByMD5);
    EXPECT_TRUE(t.ok()) << t.error().text();
    raised.Set();
  });
  core::Latch other_done;
  // Starts as an error, so a selection that never ran cannot pass for a successful one.
  core::Result<std::string> other = core::Error("not run");
  std::thread selector([&] {
    // The flag reads true only once the raiser has let go of the catalogue.
    while (!cat.HelperFunctionsOutdated()) usleep(1000);
    other = cat.ServerQuery(other_db, StatementType::kActivity);
    other_done.Set();
  });
  // The bounded wait turns a catalogue held by the raiser into a reported failure instead of a
  // hang at this point.
  EXPECT_TRUE(other_done.WaitFor(std::chrono::seconds(30))) << "a selection waited behind the event";
  // Nothing has been taken from the queue yet, so a raiser that has already returned did not wait
  // for room.
  EXPECT_FALSE(raised.IsSet()) << "the event went into a full queue";
  // This has to come before the joins: the raiser returns only once its event has a place, and
  // joining it with the queue still full would never end.
  auto first = events.TryReceive();  // room
  EXPECT_TRUE(first.has_value() && first->Type == "Long Running Query");
  raiser.join();
  selector.join();
  // The selector thread writes this variable, so it is read only after the join.
  ASSERT_TRUE(other.ok()) << other.error().text();
  // The raiser has been joined, so its event must already be in the queue and needs no waiting
  // for.
  auto ev = events.TryReceive();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->Type, "Outdated Stored Functions");
}

// The helper's test sleeps as long as the control table says.
void slowActivityHelper(testpg::Scratch& pg, const std::string& db) {
  // A SQL function runs its statements in order and returns the result of the last, so the sleep
  // delays the rows without changing them. The length is read from the table on each call: a test
  // sets secs to 0 to make the same helper quick, without touching its definition.
  pg.MustPsql(
      "CREATE TABLE public.nap(secs float8); INSERT INTO public.nap VALUES (30);"
      "CREATE SCHEMA quorvantide; CREATE FUNCTION quorvantide.get_stat_activity() RETURNS "
      "TABLE(c1 name, c2 name, c3 double precision, c4 double precision, c5 text, c6 text, c7 "
      "text, c8 integer, c9 inet, c10 integer, c11 double precision, c12 text, c13 text, c14 "
      "text) AS $$ SELECT pg_sleep((SELECT secs FROM public.nap)); SELECT datname, usename, 0::float8, "
      "0::float8, query, state, application_name, pid, client_addr, client_port, 0::float8, "
      "wait_event_type, wait_event, backend_type FROM pg_stat_activity $$ LANGUAGE sql",
      db);
}

TEST_F(CatalogueOwnServer, StatementTimeoutDecidesNothing) {
  NewDatabase("timeout");
  slowActivityHelper(*pg_, "timeout");
  // 200 ms against a sleep of 30 s: the server cancels the helper's test long before it can
  // answer.
  auto db = pg_->Open("timeout", "postgres", "statement_timeout=200");
  Catalogue cat(1);
  auto first = cat.ServerQuery(db, StatementType::kActivity);
  ASSERT_FALSE(first.ok());
  // A cancelled test says nothing about whether the helper works, so the caller gets the server's
  // own error and not the lasting refusal.
  EXPECT_FALSE(first.error().Is(ErrDatabaseVersionNotSupported()));
  EXPECT_EQ(first.error().code(), "57014");  // query_canceled
  pg_->MustPsql("UPDATE public.nap SET secs = 0", "timeout");
  // The same catalogue is asked again. Had it remembered the failure, or moved on to the direct
  // statement, this would not be the helper's text.
  auto second = cat.ServerQuery(db, StatementType::kActivity);
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_EQ(*second, "select * from quorvantide.get_stat_activity()");
}

TEST_F(CatalogueOwnServer, TerminatedBackendDecidesNothing) {
  NewDatabase("terminated");
  slowActivityHelper(*pg_, "terminated");
  // The name lets the loop below find exactly this backend in pg_stat_activity.
  auto db = pg_->Open("terminated", "postgres", "application_name=h7victim");
  Catalogue cat(1);
  core::Result<std::string> first = core::Error("not run");
  // The call blocks inside the helper's sleep, so it needs a thread of its own while this one ends
  // the backend.
  std::thread probe([&] { first = cat.ServerQuery(db, StatementType::kActivity); });
  bool killed = false;
  // Up to 200 rounds with 20 ms between them, so at least 4 s for the helper to start. Asking for
  // the PgSleep wait event makes sure the backend dies in the middle of the helper's test, not
  // before it.
  for (int i = 0; i < 200 && !killed; ++i) {
    auto out = pg_->Psql(
        "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE application_name = "
        "'h7victim' AND wait_event = 'PgSleep'");
    // The count is "1" once a matching backend was signalled. A "0" means that it is not asleep
    // yet, and the loop goes round again.
    killed = out && !out->empty() && (*out)[0] == "1";
    if (!killed) usleep(20000);
  }
  // Joined before the assertions: they read what the thread wrote, and leaving the test with the
  // thread unjoined would terminate the program.
  probe.join();
  ASSERT_TRUE(killed);
  ASSERT_FALSE(first.ok());
  EXPECT_FALSE(first.error().Is(ErrDatabaseVersionNotSupported()));
  pg_->MustPsql("UPDATE public.nap SET secs = 0", "terminated");
  // The old backend is gone, so this call has to get a new connection as well as test the helper
  // afresh.
  auto second = cat.ServerQuery(db, StatementType::kActivity);
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_EQ(*second, "select * from quorvantide.get_stat_activity()");
}

TEST_F(CatalogueOwnServer, HelperWithArgumentsAndMissingTable) {
  NewDatabase("helpers");
  // The functions return one column each and take the same arguments as the direct lookups: three
  // for the key, one for the MD5.
  pg_->MustPsql(
      "CREATE SCHEMA quorvantide; CREATE FUNCTION quorvantide.get_stat_query_pk(in bigint, in "
      "bigint, in bigint, out c1 text) AS $$ SELECT 'x'::text $$ LANGUAGE sql;"
      "CREATE FUNCTION quorvantide.get_stat_query(in text, out c1 text) AS $$ SELECT $1 $$ "
      "LANGUAGE sql",
      "helpers");
  auto db = pg_->Open("helpers");
  Catalogue cat(1);
  // The placeholders stay in the selected text, for the caller to supply the values with each
  // query.
  EXPECT_EQ(*cat.ServerQuery(db, StatementType::kStatementTextByPK),
            "select * from quorvantide.get_stat_query_pk($1,$2,$3)");
  EXPECT_EQ(*cat.ServerQuery(db, StatementType::kStatementTextByMD5),
            "select * from quorvantide.get_stat_query($1)");
  // Both helpers have the shape expected of them, so using them raises no flag.
  EXPECT_FALSE(cat.HelperFunctionsOutdated());

  // Without the extension the view is missing: a lasting answer.
  pg_->MustPsql("CREATE DATABASE noext");
  auto db2 = pg_->Open("noext");
  Catalogue cat2(1);
  auto t = cat2.ServerQuery(db2, StatementType::kStatementsByMD5);
  ASSERT_FALSE(t.ok());
  // Unlike a timeout or a lost backend, a missing relation is an answer about the database itself,
  // so it does become the lasting refusal.
  EXPECT_TRUE(t.error().Is(ErrDatabaseVersionNotSupported()));
}

// A statement recorded in a SQL_ASCII database with bytes that are not UTF-8
// makes every read of pg_stat_statements' texts from a UTF-8 database fail
// (22021) until the entry leaves. The view's columns, the metrics statement
// (which reads no text), the text lookups and a helper function that reads
// texts all still serve: none is taken for unsupported, and none waits.
TEST_F(CatalogueOwnServer, AnUnconvertibleTextRefusesNoStatement) {
  // PostgreSQL allows an encoding other than the template's only when copying template0, and the C
  // locale goes with any encoding.
  pg_->MustPsql("CREATE DATABASE conv ENCODING 'UTF8' TEMPLATE template0 LC_COLLATE 'C' LC_CTYPE 'C'");
  pg_->MustPsql("CREATE EXTENSION pg_stat_statements", "conv");
  // This helper reads a query text, so testing it runs into the same conversion error as reading
  // the view directly.
  pg_->MustPsql(
      "CREATE SCHEMA quorvantide; CREATE FUNCTION quorvantide.get_stat_query_pk(in bigint, in "
      "bigint, in bigint, out c1 text) AS $$ SELECT query FROM public.pg_stat_statements LIMIT 1 "
      "$$ LANGUAGE sql",
      "conv");
  pg_->MustPsql("CREATE DATABASE conv_raw ENCODING 'SQL_ASCII' TEMPLATE template0 LC_COLLATE 'C' LC_CTYPE 'C'");
  // psql speaks the database's own encoding there: the bytes go in as they
  // are. A name, not a constant: the view shows constants as $1.
  pg_->MustPsql("SELECT 1 AS \"caf\xe9\xff\"", "conv_raw");
  auto db = pg_->Open("conv");
  int64_t one = 0;
  // Checks the premise first: unless reading the view fails with 22021 from this database, the
  // selections below would prove nothing.
  auto read = db.QueryRow("SELECT 1 FROM pg_stat_statements LIMIT 1").Scan(&one);
  ASSERT_FALSE(read.ok()) << "the server converted the text after all";
  ASSERT_EQ(read.error().code(), "22021") << read.error().text();

  // The server and its extension are current, so the first variant of each type is the one
  // expected, with the multiplier filled in.
  auto direct = [](StatementType t) {
    std::string text = Lookup(t)->versions[0].text;
    if (auto at = text.find("{TT_MULT}"); at != std::string::npos) text.replace(at, 9, "1000");
    return text;
  };
  struct Case {
    StatementType type;
    std::string want;
  };
  Catalogue cat(1);
  // The first three types have no helper in this schema and get their direct text. The last has
  // one, which must be selected although its test fails on the unreadable text.
  for (const Case& c : {Case{StatementType::kStatementsByPK, direct(StatementType::kStatementsByPK)},
                        Case{StatementType::kStatementsByMD5, direct(StatementType::kStatementsByMD5)},
                        Case{StatementType::kWarmupByPK, direct(StatementType::kWarmupByPK)},
                        Case{StatementType::kStatementTextByPK,
                             "select * from quorvantide.get_stat_query_pk($1,$2,$3)"}}) {
    auto got = cat.ServerQuery(db, c.type);
    ASSERT_TRUE(got.ok()) << String(c.type) << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << String(c.type);
  }
  // The statement that needs no text reads the counters of every entry.
  auto rows = db.Query(*cat.ServerQuery(db, StatementType::kStatementsByPK));
  ASSERT_TRUE(rows.ok()) << rows.error().text();
  EXPECT_TRUE(rows->Next());
  (void)rows->Close();
  // The statistics are shared by the whole cluster, so the entry would make text reads fail for
  // other tests on this server too. The reset removes it.
  pg_->MustPsql("SELECT pg_stat_statements_reset()", "conv");
}

}  // namespace
}  // namespace agents::ri_rizar_oreruru::statements
