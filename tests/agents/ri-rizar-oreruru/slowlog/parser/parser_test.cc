// parser_test.cc: the slow-log state machine over the cases that matter: a
// table of line sequences with the events and log lines they must give, then
// the faults that need more than a table (log safety, the join cap, hostile
// bytes, the queue life cycle).
#include "agents/ri-rizar-oreruru/slowlog/parser/parser.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "agents/ri-rizar-oreruru/slowlog/parser/logcapture.h"
#include "core/ident/ident.h"

namespace agents::ri_rizar_oreruru::slowlog::parser {
namespace {

using namespace std::chrono_literals;
using slowlogtest::LogCapture;

constexpr const char* kPfx = "2020-05-01 10:00:00 UTC:10.0.0.5(51234):app@shop:[4711]:LOG:  ";

std::string stmt(const std::string& text, const char* prefix = kPfx) { return prefix + std::string("statement: ") + text; }
std::string dur(const std::string& ms, const char* prefix = kPfx) { return prefix + std::string("duration: ") + ms + " ms"; }
// The same for a backend given by its prefix up to "[pid]:".
std::string stmtOf(const std::string& backend, const std::string& text) { return backend + "LOG:  statement: " + text; }
std::string durOf(const std::string& backend, const std::string& ms) { return backend + "LOG:  duration: " + ms + " ms"; }

TimePoint at(int h, int m, int s) {
  return TimePoint(std::chrono::sys_days(std::chrono::year(2020) / 5 / 1).time_since_epoch() +
                   std::chrono::hours(h) + std::chrono::minutes(m) + std::chrono::seconds(s));
}

// Runs a parser over the lines; every event and every log line.
struct Outcome {
  std::vector<EventRef> events;
  std::vector<std::string> log;
};
Outcome run(const std::vector<std::string>& lines) {
  LogCapture cap;
  Events out(kEventsCapacity);
  {
    Parser p(out);
    for (const auto& l : lines) p.Line(l);
  }
  out.Close();
  Outcome r;
  while (auto ev = out.Receive()) r.events.push_back(*ev);
  r.log = cap.Take();
  return r;
}

struct Want {
  std::string text;
  int64_t duration = 0;
  std::string verb = "select";
};

struct Case {
  const char* what;
  std::vector<std::string> lines;
  std::vector<Want> events;
  std::vector<std::string> log;  // "D:" debug, "W:" warning lines
};

// Runs the case's lines and compares the events with the ones it wants, in
// order: text and duration, and the verb when asked.
void expectTimed(const Case& cs, bool with_verb) {
  Outcome r = run(cs.lines);
  ASSERT_EQ(r.events.size(), cs.events.size()) << cs.what;
  for (size_t i = 0; i < cs.events.size(); ++i) {
    EXPECT_EQ(r.events[i]->Text(), cs.events[i].text) << cs.what;
    EXPECT_EQ(r.events[i]->Duration(), cs.events[i].duration) << cs.what;
    if (with_verb) {
      EXPECT_EQ(r.events[i]->Verb(), cs.events[i].verb) << cs.what;
    }
  }
}

// The log line for a failed line: its prefix up to the level word, and its length.
std::string sline(const char* kind, const std::string& prefix, const std::string& line) {
  return std::string(kind) + "\"" + prefix + "\" (" + std::to_string(line.size()) + " bytes)";
}
std::string qline(const char* kind, const std::string& line) {
  return sline(kind, std::string(kPfx).substr(0, std::string(kPfx).size() - 2), line);
}

TEST(Parser, Cases) {
  const std::string two = stmt("SELECT 2;");
  const std::string dur2 = dur("2.0");
  const std::string a1 = stmt("SELECT 1;");
  const std::string local = stmt("SELECT 1;", "2020-05-01 10:00:00 UTC:[local]:app@shop:[4711]:LOG:  ");
  const std::string feb31 = stmt("SELECT 1;", "2020-02-31 10:00:00 UTC:h(1):u@d:[7]:LOG:  ");
  const std::string leap = stmt("SELECT 1;", "2016-12-31 23:59:60 UTC:h(1):u@d:[7]:LOG:  ");
  const Case cases[] = {
      {"statement and duration", {stmt("SELECT 1;"), dur("2.500")}, {{"SELECT 1", 2'500'000}}, {}},
      {"joined lines end with ;", {stmt("SELECT a,"), "  b,", "c", "FROM t;", dur("1")},
       {{"SELECT a,   b, c FROM t", 1'000'000}}, {}},
      {"joining ended by a duration line", {stmt("SELECT a,"), "b", dur("3")}, {{"SELECT a, b", 3'000'000}}, {}},
      {"local connection without a port is dropped",
       {local, dur("1")},
       {},
       {sline("D:cannot parse query line: ", "2020-05-01 10:00:00 UTC:[local]:app@shop:[4711]:LOG:", local),
        qline("D:cannot parse query line: ", dur("1"))}},
      {"two statements of one backend in a row: the duration after the second times the second",
       {a1, two, dur2, stmt("SELECT 3;"), dur("1")},
       {{"SELECT 2", 2'000'000}, {"SELECT 3", 1'000'000}},
       {}},
      {"empty line between statement and duration", {a1, "", dur2}, {},
       {qline("D:cannot parse query line: ", dur2)}},
      {"joined statement of the backend after one without a duration: each replaces the last",
       {a1, stmt("SELECT a,"), "b;", stmt("SELECT 4;"), dur("1")},
       {{"SELECT 4", 1'000'000}},
       {}},
      {"a joined statement is timed", {a1, dur("1"), stmt("SELECT a,"), "b;", dur("2")},
       {{"SELECT 1", 1'000'000}, {"SELECT a, b", 2'000'000}}, {}},
      {"negative duration refused", {a1, dur("-1.0")}, {}, {qline("W:cannot parse query duration: ", dur("-1.0"))}},
      {"zero duration accepted", {a1, dur("0.000")}, {{"SELECT 1", 0}}, {}},
      {"just under a second", {a1, dur("999.999999")}, {{"SELECT 1", 999'999'999}}, {}},
      {"one second", {a1, dur("1000")}, {{"SELECT 1", 1'000'000'000}}, {}},
      {"nan refused", {a1, dur("nan")}, {}, {qline("W:cannot parse query duration: ", dur("nan"))}},
      {"inf refused", {a1, dur("inf")}, {}, {qline("W:cannot parse query duration: ", dur("inf"))}},
      {"beyond int64 nanoseconds refused", {a1, dur("9223372036855")}, {},
       {qline("W:cannot parse query duration: ", dur("9223372036855"))}},
      {"decimal exact, not binary (1.005 ms is 1005000 ns)", {a1, dur("1.005")}, {{"SELECT 1", 1'005'000}}, {}},
      {"statement with empty text returns to start",
       {stmt("   "), dur("1")}, {}, {qline("D:cannot parse query line: ", dur("1"))}},
      {"password withheld", {stmt("ALTER USER bob PASSWORD 'hunter2';"), dur("1")}, {{"", 1'000'000, "alter"}}, {}},
      {"no verb keeps text, no digest", {stmt(";;"), dur("1")}, {{";", 1'000'000, ""}}, {}},
      {"bad calendar time", {feb31, dur("1")}, {},
       {sline("W:cannot parse time: ", "2020-02-31 10:00:00 UTC:h(1):u@d:[7]:LOG:", feb31),
        qline("D:cannot parse query line: ", dur("1"))}},
      {"leap second refused", {leap}, {},
       {sline("W:cannot parse time: ", "2016-12-31 23:59:60 UTC:h(1):u@d:[7]:LOG:", leap)}},
  };
  for (const auto& c : cases) {
    Outcome r = run(c.lines);
    ASSERT_EQ(r.events.size(), c.events.size()) << c.what;
    for (size_t i = 0; i < c.events.size(); ++i) {
      const auto& e = *r.events[i];
      EXPECT_EQ(e.Text(), c.events[i].text) << c.what;
      EXPECT_EQ(e.Duration(), c.events[i].duration) << c.what;
      EXPECT_EQ(e.Verb(), c.events[i].verb) << c.what;
      EXPECT_EQ(e.SlowQueryFlag(), c.events[i].duration >= 1'000'000'000) << c.what;
    }
    EXPECT_EQ(r.log, c.log) << c.what;
  }
}

// The first example in full: every accessor.
TEST(Parser, EveryAccessor) {
  Outcome r = run({stmt("SELECT 1 /* app=shop */;"), dur("2.500")});
  ASSERT_EQ(r.events.size(), 1u);
  const QueryEvent& e = *r.events[0];
  EXPECT_EQ(e.Action(), "query");
  EXPECT_EQ(e.AffectedRows(), 0u);
  EXPECT_EQ(e.ApplicationName(), "");
  EXPECT_FALSE(e.BadIndexFlag());
  EXPECT_EQ(e.ConnectionId(), "4711");
  EXPECT_EQ(e.Database(), "shop");
  EXPECT_EQ(e.Digest(), "select ?");
  EXPECT_FALSE(e.DigestIsTruncated());
  EXPECT_EQ(e.Duration(), 2'500'000);
  EXPECT_EQ(e.Error(), "");
  EXPECT_EQ(e.ExaminedRows(), 0u);
  EXPECT_FALSE(e.IsBlacklisted());
  EXPECT_FALSE(e.IsCursorOp());
  EXPECT_EQ(e.LockTime(), 0);
  EXPECT_FALSE(e.NoIndexFlag());
  EXPECT_EQ(e.Origin(), "10.0.0.5:51234");
  EXPECT_EQ(e.QueryID(), core::ident::IDFromString("select ?"));
  EXPECT_EQ(e.SentRows(), 0u);
  EXPECT_FALSE(e.SlowQueryFlag());
  ASSERT_EQ(e.Tags().size(), 1u);
  EXPECT_EQ(e.Tags()[0], (Tag{"app", "shop"}));
  EXPECT_EQ(e.Text(), "SELECT 1 /* app=shop */");
  EXPECT_EQ(e.TextEmptyReason(), "");
  EXPECT_FALSE(e.TextIsEmpty());
  EXPECT_EQ(e.Timestamp(), at(10, 0, 0));
  EXPECT_EQ(e.User(), "app");
  EXPECT_EQ(e.Verb(), "select");
  EXPECT_EQ(e.Warnings(), 0u);
  EXPECT_EQ(e.CompletionTimestamp(), at(10, 0, 0) + 2500us);
}

// RE2 must capture the host, user and database groups whole, although each is
// followed by a "+" (an engine could report an empty last repetition).
TEST(Parser, GroupsCapturedWhole) {
  const char* pfx = "2020-05-01 10:00:00 UTC: db-host.example (5432):\xc2\xa0u s e r @the db:[ 99 ]:LOG:  ";
  Outcome r = run({stmt("SELECT 1;", pfx), dur("1", pfx)});
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(r.events[0]->Origin(), "db-host.example:5432");
  EXPECT_EQ(r.events[0]->User(), "u s e r");  // U+00A0 and blanks trimmed
  EXPECT_EQ(r.events[0]->Database(), "the db");
  EXPECT_EQ(r.events[0]->ConnectionId(), "99");
}

// "%u@%d" as PostgreSQL 15 wrote it for a role named like a directory
// principal, and for a database with an "@": the user ends at the last "@"
// (names of roles hold one far more often than names of databases), and the
// duration line of the same session still times the statement.
TEST(Parser, UserNamesHoldingAnAt) {
  const std::string a = "2026-12-17 16:04:25 UTC:127.0.0.1(45502):alice@corp.example@shop:[28436]:";
  const std::string b = "2026-12-17 16:04:25 UTC:127.0.0.1(45503):bob@@shop:[28437]:";
  Outcome r = run({stmtOf(a, "SELECT 1 AS at_user"), stmtOf(b, "SELECT 2"), durOf(a, "1.261"), durOf(b, "1")});
  ASSERT_EQ(r.events.size(), 2u);
  EXPECT_EQ(r.events[0]->User(), "alice@corp.example");
  EXPECT_EQ(r.events[0]->Database(), "shop");
  EXPECT_EQ(r.events[0]->Duration(), 1'261'000);
  EXPECT_EQ(r.events[1]->User(), "bob");
  EXPECT_EQ(r.events[1]->Database(), "shop");
}

TEST(Parser, OriginWithoutPortOrHost) {
  const char* noPort = "2020-05-01 10:00:00 UTC:h():u@d:[1]:LOG:  ";
  const char* noHost = "2020-05-01 10:00:00 UTC:(77):u@d:[1]:LOG:  ";
  Outcome r = run({stmt("SELECT 1;", noPort), dur("1", noPort), stmt("SELECT 1;", noHost), dur("1", noHost)});
  ASSERT_EQ(r.events.size(), 2u);
  EXPECT_EQ(r.events[0]->Origin(), "h");
  EXPECT_EQ(r.events[1]->Origin(), ":77");
}

// The pattern's "UTC:+" takes all the colons after the zone; an IPv6 client
// keeps its own, and its address goes in brackets before the port so that the
// caller tag is the whole address, not what precedes its first colon.
TEST(Parser, OriginOfIPv6Clients) {
  const struct {
    const char* host;
    const char* origin;
  } cases[] = {
      {"::1(38032)", "[::1]:38032"},
      {"::ffff:10.0.0.5(4000)", "[::ffff:10.0.0.5]:4000"},
      {"fe80::1(5)", "[fe80::1]:5"},
      {"2001:db8::7(5)", "[2001:db8::7]:5"},
      {"2001:db8::7()", "2001:db8::7"},
      {"10.0.0.5(51234)", "10.0.0.5:51234"},
      {"(77)", ":77"},
  };
  for (const auto& c : cases) {
    const std::string pfx = std::string("2020-05-01 10:00:00 UTC:") + c.host + ":u@d:[1]:LOG:  ";
    Outcome r = run({stmt("SELECT 1;", pfx.c_str()), dur("1", pfx.c_str())});
    ASSERT_EQ(r.events.size(), 1u) << c.host;
    EXPECT_EQ(r.events[0]->Origin(), c.origin) << c.host;
    EXPECT_EQ(r.events[0]->User(), "u") << c.host;
  }
}

// Lines as a server wrote them with eight clients at once: the line after a
// statement is often another backend's duration. A statement is timed only
// by its own backend's duration line, which may come after other backends'
// lines; a stranger's duration line neither times it nor ends its wait.
TEST(Parser, DurationOfAnotherBackendIsNotThePendingStatements) {
  const char* a = "2026-12-15 17:17:36 UTC:127.0.0.1(49322):app@shop:[10854]:LOG:  ";
  const char* b = "2026-12-15 17:17:36 UTC:127.0.0.1(49286):app@shop:[10849]:LOG:  ";
  const char* c = "2026-12-15 17:17:36 UTC:127.0.0.1(49274):app@shop:[10845]:LOG:  ";
  const Case cases[] = {
      {"stranger's duration, then its own",
       {stmt("SELECT 3839 AS conc_probe;", a), dur("2.980", b), dur("1.318", a)},
       {{"SELECT 3839 AS conc_probe", 1'318'000}}, {}},
      {"stranger's duration, then the next pair",
       {stmt("SELECT 3839 AS conc_probe;", a), dur("2.980", b), stmt("SELECT 7547 AS conc_probe;", c), dur("0.183", c)},
       {{"SELECT 7547 AS conc_probe", 183'000}}, {}},
      {"joined statement and a stranger's duration",
       {stmt("SELECT id,", a), "\tv FROM t", dur("2.980", b), stmt("SELECT 1;", c), dur("0.5", c)},
       {{"SELECT 1", 500'000}}, {}},
      {"own duration after a stranger's pair",
       {stmt("SELECT 1;", b), dur("0.040", b), stmt("SELECT 3839 AS conc_probe;", a), dur("1.318", a)},
       {{"SELECT 1", 40'000}, {"SELECT 3839 AS conc_probe", 1'318'000}}, {}},
  };
  for (const auto& cs : cases) expectTimed(cs, /*with_verb=*/false);
}

// Concurrent backends as the server interleaves their lines: every statement
// is timed by its own backend's next message when that is a duration line,
// whatever other backends wrote in between; any other message of the backend
// (an error, a notice, a continuation line of its statement) ends the wait.
TEST(Parser, EachBackendTimesItsOwnStatement) {
  const std::string a = "2026-12-16 16:58:29 UTC:127.0.0.1(33602):app@shop:[21107]:";
  const std::string b = "2026-12-16 16:58:29 UTC:::1(38032):app_b@db2024:[20635]:";
  const std::string c = "2026-12-16 16:58:29 UTC:127.0.0.1(33616):app@shop:[21134]:";
  const Case cases[] = {
      {"three clients interleaved",
       {stmtOf(a, "SELECT 1 AS a;"), stmtOf(b, "SELECT 1 AS b;"), stmtOf(c, "SELECT 1 AS c;"), durOf(b, "0.2"), durOf(a, "0.1"),
        stmtOf(b, "SELECT 2 AS b;"), durOf(c, "0.3"), durOf(b, "0.4")},
       {{"SELECT 1 AS b", 200'000}, {"SELECT 1 AS a", 100'000}, {"SELECT 1 AS c", 300'000},
        {"SELECT 2 AS b", 400'000}},
       {}},
      {"a failed statement is not timed by its backend's next duration line",
       {stmtOf(a, "SELECT 1/0;"), stmtOf(b, "SELECT 1 AS b;"), a + "ERROR:  division by zero", a + "STATEMENT:  SELECT 1/0;",
        durOf(b, "0.2"), durOf(a, "0.05"), a + "LOG:  execute <unnamed>: SELECT 1", durOf(a, "0.01")},
       {{"SELECT 1 AS b", 200'000}},
       {}},
      {"an error or the session's end ends the wait",
       {stmtOf(a, "SELECT pg_sleep(60);"), a + "FATAL:  terminating connection due to administrator command",
        durOf(a, "1"), stmtOf(b, "SELECT 1/0;"), b + "PANIC:  out of nothing", durOf(b, "1")},
       {},
       {}},
      {"a statement continued on lines not ending in \",\" is not timed by its first line",
       {stmtOf(a, "SELECT x"), "\tFROM t;", stmtOf(b, "SELECT 1 AS b;"), durOf(b, "0.2"), durOf(a, "0.1")},
       {{"SELECT 1 AS b", 200'000}},
       {}},
      {"a continuation line ends only its own backend's wait",
       {stmtOf(b, "SELECT 1 AS b;"), stmtOf(a, "SELECT x"), "\tFROM t", durOf(b, "0.2"), durOf(a, "0.1")},
       {{"SELECT 1 AS b", 200'000}},
       {}},
      {"a later session with the same process id does not time the statement",
       {stmtOf(a, "SELECT 1 AS a;"), durOf("2026-12-16 16:58:30 UTC:127.0.0.1(40000):app@shop:[21107]:", "0.1"),
        stmtOf(a, "SELECT 2 AS a;"), durOf("2026-12-16 16:58:30 UTC:127.0.0.1(33602):other@shop:[21107]:", "0.1"),
        stmtOf(a, "SELECT 3 AS a;"), durOf("2026-12-16 16:58:30 UTC:127.0.0.1(33602):app@other:[21107]:", "0.1"),
        stmtOf(a, "SELECT 4 AS a;"), durOf("2026-12-16 16:58:30 UTC:127.0.0.1(33602):app@shop:[21107]:", "0.4")},
       {{"SELECT 4 AS a", 400'000}},
       {}},
      {"a joined statement without a closing \";\" ends at the next message, of whichever backend",
       {stmtOf(a, "SELECT id,"), "\tv FROM t", stmtOf(b, "SELECT 1 AS b;"), durOf(b, "0.2"), stmtOf(c, "SELECT x,"), "\ty FROM u",
        durOf(a, "0.1"), durOf(c, "0.3")},
       {{"SELECT 1 AS b", 200'000}, {"SELECT id, \tv FROM t", 100'000}, {"SELECT x, \ty FROM u", 300'000}},
       {}},
      {"a duration line naming its own statement times no waiting one",
       {stmtOf(a, "UPDATE t SET v = 1;"), a + "LOG:  duration: 150.250 ms  statement: SELECT pg_sleep(0.15)",
        durOf(a, "0.1"), stmtOf(a, "UPDATE t SET v = 2;"), a + "LOG:  duration: 0.050 ms  execute <unnamed>: SELECT 1",
        stmtOf(a, "UPDATE t SET v = 3;"), durOf(a, "0.3")},
       {{"UPDATE t SET v = 3", 300'000, "update"}},
       {}},
      {"an empty line (a skipped line of any backend) ends every wait",
       {stmtOf(a, "SELECT 1 AS a;"), stmtOf(b, "SELECT 1 AS b;"), "", durOf(a, "0.1"), durOf(b, "0.2")}, {}, {}},
      {"a line skipped for its length ends only its own backend's wait",
       {stmtOf(a, "SELECT 1 AS a;"), stmtOf(b, "SELECT 1 AS b;"), kSkippedLineMark + a + "LOG:  statement: SELECT 'x",
        durOf(a, "0.1"), durOf(b, "0.2")},
       {{"SELECT 1 AS b", 200'000}},
       {}},
      {"a skipped line continuing a statement drops that statement only",
       {stmtOf(b, "SELECT 1 AS b;"), stmtOf(a, "INSERT INTO t VALUES (1,"), std::string(1, kSkippedLineMark) + "\t'xx",
        "\t2);", durOf(a, "0.1"), durOf(b, "0.2"), stmtOf(c, "SELECT x"), kSkippedLineMark + std::string("\tFROM t"),
        durOf(c, "0.3"), stmtOf(c, "SELECT 2 AS c;"), durOf(c, "0.4")},
       {{"SELECT 1 AS b", 200'000}, {"SELECT 2 AS c", 400'000}},
       {}},
  };
  for (const auto& cs : cases) expectTimed(cs, /*with_verb=*/false);
  // Attribution follows the statement's own line.
  Outcome r = run(cases[0].lines);
  ASSERT_EQ(r.events.size(), 4u);
  EXPECT_EQ(r.events[0]->ConnectionId(), "20635");
  EXPECT_EQ(r.events[0]->User(), "app_b");
  EXPECT_EQ(r.events[0]->Database(), "db2024");
  EXPECT_EQ(r.events[0]->Origin(), "[::1]:38032");
  EXPECT_EQ(r.events[1]->ConnectionId(), "21107");
  EXPECT_EQ(r.events[1]->Origin(), "127.0.0.1:33602");
}

// The messages a statement's own run may log before its duration line: its
// DETAIL (an EXECUTE's "prepare:" line, continued over lines of its own), a
// WARNING it raised with its CONTEXT, a lock wait with its DETAIL, CONTEXT and
// STATEMENT lines, the plan auto_explain logs. They leave the statement
// waiting for its duration, which times it; the digest is the statement's.
TEST(Parser, MessagesOfTheStatementsRunLeaveItWaiting) {
  const std::string a = "2026-12-16 17:19:58 UTC:127.0.0.1(37308):app@shop:[4784]:";
  const std::string b = "2026-12-16 17:19:58 UTC:127.0.0.1(37316):app@shop:[4790]:";
  const Case cases[] = {
      {"an EXECUTE and the PREPARE it runs",
       {stmtOf(a, "EXECUTE pq(1);"), a + "DETAIL:  prepare: PREPARE pq(int) AS SELECT $1 + 1 AS prepared_probe;",
        durOf(a, "0.788")},
       {{"EXECUTE pq(1)", 788'000, "execute"}},
       {}},
      {"a DETAIL continued over lines",
       {stmtOf(a, "EXECUTE pq(2);"), a + "DETAIL:  prepare: PREPARE pq(int) AS SELECT $1", "\t+ 1;", durOf(a, "0.5")},
       {{"EXECUTE pq(2)", 500'000, "execute"}},
       {}},
      {"a warning the statement raised",
       {stmtOf(a, "DO $$BEGIN RAISE WARNING 'w'; END$$;"), a + "WARNING:  w",
        a + "CONTEXT:  PL/pgSQL function inline_code_block line 1 at RAISE", durOf(a, "0.192")},
       {{"DO $$BEGIN RAISE WARNING 'w'; END$$", 192'000, "do"}},
       {}},
      {"a lock wait, another backend's statement in between",
       {stmtOf(a, "UPDATE t SET a = 2 WHERE a = 1;"),
        a + "LOG:  process 4784 still waiting for ShareLock on transaction 750 after 1000.060 ms",
        a + "DETAIL:  Process holding the lock: 4790. Wait queue: 4784.",
        a + "CONTEXT:  while updating tuple (0,1) in relation \"t\"", a + "STATEMENT:  UPDATE t SET a = 2 WHERE a = 1;",
        stmtOf(b, "COMMIT;"), durOf(b, "0.3"), a + "LOG:  process 4784 acquired ShareLock on transaction 750 after 4012.121 ms",
        a + "CONTEXT:  while updating tuple (0,1) in relation \"t\"", a + "STATEMENT:  UPDATE t SET a = 2 WHERE a = 1;",
        durOf(a, "4013.5")},
       {{"COMMIT", 300'000, "commit"}, {"UPDATE t SET a = 2 WHERE a = 1", 4'013'500'000, "update"}},
       {}},
      // Written by PostgreSQL 15 with session_preload_libraries = 'auto_explain'
      // and auto_explain.log_min_duration = 0: every statement's plan comes
      // on a "duration: ... plan:" line before its own duration line.
      {"auto_explain's plan of the statement",
       {stmtOf(a, "SELECT 1 AS a"), a + "LOG:  duration: 0.037 ms  plan:", "\tQuery Text: SELECT 1 AS a",
        "\tResult  (cost=0.00..0.01 rows=1 width=4)", durOf(a, "3.201"), stmtOf(a, "SELECT id,"), "\t  name",
        "\tFROM items WHERE id > 0", a + "LOG:  duration: 0.072 ms  plan:", "\tQuery Text: SELECT id,", "\t  name",
        "\tFROM items WHERE id > 0", "\tBitmap Heap Scan on items  (cost=7.43..22.72 rows=423 width=36)",
        "\t  Recheck Cond: (id > 0)", durOf(a, "4.376")},
       {{"SELECT 1 AS a", 3'201'000, "select"}, {"SELECT id, \t  name \tFROM items WHERE id > 0", 4'376'000, "select"}},
       {}},
      {"auto_explain's JSON plan of a nested statement, another backend's statement in between",
       {stmtOf(a, "DO $$ BEGIN PERFORM 1; END $$"), a + "LOG:  duration: 0.021 ms  plan:", "\t{",
        "\t  \"Query Text\": \"SELECT 1\",", "\t  \"Plan\": {", "\t    \"Node Type\": \"Result\",",
        "\t    \"Plan Width\": 4", "\t  }", "\t}", stmtOf(b, "COMMIT;"), durOf(b, "0.3"),
        a + "CONTEXT:  SQL statement \"SELECT 1\"", "\tPL/pgSQL function inline_code_block line 1 at PERFORM",
        durOf(a, "2.584")},
       {{"COMMIT", 300'000, "commit"}, {"DO $$ BEGIN PERFORM 1; END $$", 2'584'000, "do"}},
       {}},
  };
  for (const auto& cs : cases) expectTimed(cs, /*with_verb=*/true);
}

// Statements that never get a duration line (backends gone, or a hostile
// log) do not pile up: past the limit the oldest waiting is dropped.
TEST(Parser, WaitingStatementsAreBounded) {
  Events out(kMaxPendingStatements + 8);
  Parser p(out);
  auto pfx = [](size_t pid) {
    return "2020-05-01 10:00:00 UTC:h(1):u@d:[" + std::to_string(pid) + "]:LOG:  ";
  };
  for (size_t pid = 1; pid <= kMaxPendingStatements + 1; ++pid) {
    p.Line(stmt("SELECT " + std::to_string(pid) + ";", pfx(pid).c_str()));
  }
  p.Line(dur("1", pfx(1).c_str()));
  p.Line(dur("3", pfx(kMaxPendingStatements + 1).c_str()));
  auto ev = out.TryReceive();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ((*ev)->Text(), "SELECT " + std::to_string(kMaxPendingStatements + 1));
  EXPECT_FALSE(out.TryReceive().has_value());

  // And by their texts' size: long statements reach that bound first.
  Parser q(out);
  const std::string big = "SELECT '" + std::string(60'000, 'x') + "'";
  const size_t n = kMaxPendingBytes / big.size() + 8;
  for (size_t pid = 1; pid <= n; ++pid) q.Line(stmt(big, pfx(pid).c_str()));
  q.Line(dur("1", pfx(1).c_str()));
  q.Line(dur("2", pfx(n).c_str()));
  ev = out.TryReceive();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ((*ev)->Duration(), 2'000'000);
  EXPECT_FALSE(out.TryReceive().has_value());
}

// As the server wrote it: a failed statement whose first line ends in ","
// joins the lines after it, other messages included, up to a duration line;
// the join then matches at its last "statement:" line, with everything
// before it (a failed password statement here) in the process id group.
// That is no backend's id: the duration line's process does not match it,
// and no event carries those lines as its connection id.
TEST(Parser, JoinedMessagesAreNoConnectionId) {
  const std::string p = "2026-12-15 17:34:56 UTC:127.0.0.1(33006):app@shop:[17910]:";
  Outcome r = run({p + "LOG:  statement: SELECT a,", "\t b FROM nope",
                   p + "ERROR:  relation \"nope\" does not exist at character 19", p + "STATEMENT:  SELECT a,",
                   "\t b FROM nope", p + "LOG:  statement: ALTER USER nobody PASSWORD 'hunter2'",
                   p + "ERROR:  role \"nobody\" does not exist",
                   p + "STATEMENT:  ALTER USER nobody PASSWORD 'hunter2'", p + "LOG:  statement: SELECT 42",
                   p + "LOG:  duration: 2.989 ms", p + "LOG:  statement: SELECT 43", p + "LOG:  duration: 1.316 ms"});
  ASSERT_FALSE(r.events.empty());
  for (const auto& e : r.events) {
    EXPECT_EQ(e->ConnectionId(), "17910") << e->Text();
    EXPECT_EQ(e->ConnectionId().find("hunter2"), std::string::npos);
  }
  EXPECT_EQ(r.events.back()->Text(), "SELECT 43");
}

// A statement joined from its lines keeps the text joined with blanks, but
// is digested with its line ends: a "--" comment ends with its line, so the
// statement gets the digest and id it has written on one line, and two
// statements that differ after such a comment do not share one.
TEST(Parser, JoinedLinesEndTheirLineComments) {
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    std::string text, digest;
  } cases[] = {
      {"a comment ending the first line", {stmt("SELECT a,   -- the key,"), "\tb", "\tFROM t", "\tWHERE id = 1;", dur("1")},
       "SELECT a,   -- the key, \tb \tFROM t \tWHERE id = 1", "select a, b from t where id=?"},
      {"the same before another table", {stmt("SELECT a,   -- the key,"), "\tb", "\tFROM users", "\tWHERE id = 1;", dur("1")},
       "SELECT a,   -- the key, \tb \tFROM users \tWHERE id = 1", "select a, b from users where id=?"},
      {"a comment on a continuation line", {stmt("SELECT a,"), "\tb -- note", "\tFROM t;", dur("1")},
       "SELECT a, \tb -- note \tFROM t", "select a, b from t"},
      {"ended by the duration line", {stmt("SELECT a,"), "\tb -- note", "\tFROM t", dur("1")},
       "SELECT a, \tb -- note \tFROM t", "select a, b from t"},
      {"a comment on the last line", {stmt("SELECT a,"), "\tb FROM t -- note", dur("1")},
       "SELECT a, \tb FROM t -- note", "select a, b from t"},
      {"\"--\" in a string is no comment", {stmt("SELECT 'a -- b',"), "\tc FROM t;", dur("1")},
       "SELECT 'a -- b', \tc FROM t", "select ?, c from t"},
  };
  for (const auto& c : cases) {
    Outcome r = run(c.lines);
    ASSERT_EQ(r.events.size(), 1u) << c.what;
    EXPECT_EQ(r.events[0]->Text(), c.text) << c.what;
    EXPECT_EQ(r.events[0]->Digest(), c.digest) << c.what;
    EXPECT_EQ(r.events[0]->QueryID(), core::ident::IDFromString(c.digest)) << c.what;
    EXPECT_EQ(r.events[0]->Verb(), "select") << c.what;
  }
  // A password set after such a comment is seen, and the text withheld.
  Outcome r = run({stmt("CREATE ROLE bob LOGIN, -- the app's role,"), "\tPASSWORD 'hunter2';", dur("1")});
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(r.events[0]->Digest(), "create role bob login, password ?");
  EXPECT_EQ(r.events[0]->Text(), "");
  EXPECT_EQ(r.events[0]->TextEmptyReason(), "sensitive-data");
}

// Lines that are not UTF-8 (a LATIN1 database) still parse: every byte is
// a character to the patterns.
TEST(Parser, NonUtf8Bytes) {
  Outcome r = run({stmt("SELECT '\xe9t\xe9';"), dur("1")});
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(r.events[0]->Text(), "SELECT '\xe9t\xe9'");
}

// A password statement keeps its digest, verb and id but not its text; so
// does one whose connection string holds a password.
TEST(Parser, SensitiveTextWithheld) {
  for (const char* text : {"ALTER USER bob WITH PASSWORD 'hunter2';",
                           "ALTER SYSTEM SET primary_conninfo = 'host=p user=rep password=hunter2';"}) {
    Outcome r = run({stmt(text), dur("1")});
    ASSERT_EQ(r.events.size(), 1u);
    const auto& e = *r.events[0];
    EXPECT_TRUE(e.TextIsEmpty()) << text;
    EXPECT_EQ(e.TextEmptyReason(), "sensitive-data");
    EXPECT_EQ(e.Verb(), "alter");
    EXPECT_EQ(e.Digest().find("hunter2"), std::string::npos);
    EXPECT_EQ(e.QueryID(), core::ident::IDFromString(e.Digest()));
    EXPECT_NE(e.QueryID(), 0u);
  }
}

// Texts whose first statement gives no verb still have their password
// statements withheld.
TEST(Parser, SensitiveTextWithheldWithoutAVerb) {
  for (const char* text : {";ALTER USER bob WITH PASSWORD 'hunter2';", "; ; CREATE ROLE r PASSWORD 'hunter2';"}) {
    SCOPED_TRACE(text);
    Outcome r = run({stmt(text), dur("1")});
    ASSERT_EQ(r.events.size(), 1u);
    const auto& e = *r.events[0];
    EXPECT_EQ(e.Text().find("hunter2"), std::string::npos) << e.Verb() << " | " << e.Digest();
  }
}

// Fault guarded: statement texts reaching the agent's log. Every kind of
// failing line carries a secret; none may appear in the log.
TEST(Parser, FailedLinesLogNoStatementText) {
  const std::string secret = "hunter2";
  std::vector<std::string> lines = {
      "ALTER USER bob PASSWORD 'hunter2' -- no prefix at all",
      stmt("ALTER USER bob PASSWORD 'hunter2';", "2020-05-01 10:00:00 UTC:[local]:app@shop:[4711]:LOG:  "),
      stmt("ALTER USER bob PASSWORD 'hunter2';", "2020-13-01 10:00:00 UTC:h(1):u@d:[1]:LOG:  "),
      stmt("SELECT 1;"),
      stmt("SELECT 'hunter2';"),  // in place of a duration line
      stmt("SELECT 1;"),
      dur("hunter2"),
      stmt("SELECT 1;"),
      kPfx + std::string("duration: -5 ms hunter2"),
      "2020-05-01 10:00:00 UTC:hunter2 is here:LOG:  statement: x",
      "hunter2,",
      "  and more hunter2;",
  };
  Outcome r = run(lines);
  EXPECT_GE(r.log.size(), 7u);
  for (const auto& l : r.log) EXPECT_EQ(l.find(secret), std::string::npos) << l;
}

// Fault guarded: memory growing without limit on endless continuation lines.
// The joined text is dropped at the cap with one warning and no text, however
// long the flood; its tail up to the line that ends it is skipped, and the
// parser is back at the start for the next pair.
TEST(Parser, JoinedStatementCap) {
  struct Case {
    const char* what;
    std::string end;  // the line that ends the flood
  } cases[] = {{"ended by ;", "1;"}, {"ended by a duration line", dur("1")}, {"ended by an empty line", ""}};
  for (const auto& c : cases) {
    LogCapture cap;
    Events out(kEventsCapacity);
    Parser p(out);
    const std::string piece(1000, 'x');
    p.Line(stmt("SELECT hunter2,"));
    for (size_t fed = 0; fed < 3 * kMaxJoinedStatement; fed += piece.size() + 2) p.Line(piece + ",");
    p.Line("more hunter2 text");
    p.Line(c.end);
    p.Line(stmt("SELECT 1;"));
    p.Line(dur("1"));
    auto log = cap.Take();
    ASSERT_EQ(log.size(), 1u) << c.what;
    EXPECT_EQ(log[0], "W:dropping a statement joined from continuation lines: longer than 1048576 bytes");
    auto ev = out.TryReceive();
    ASSERT_TRUE(ev.has_value()) << c.what;
    EXPECT_EQ((*ev)->Text(), "SELECT 1");
    EXPECT_FALSE(out.TryReceive().has_value());
  }
}

// The rest of a statement dropped at the cap is skipped only up to the next
// line with the server's prefix: the messages of other backends logged while
// it ran (a statement, one starting a join, a duration line) are read as
// ever, and only the dropped statement's own duration line goes with it.
TEST(Parser, JoinedStatementCapEndsAtTheNextMessage) {
  const std::string a = "2026-12-18 11:00:00 UTC:127.0.0.1(33602):app@shop:[21107]:";
  const std::string b = "2026-12-18 11:00:01 UTC:127.0.0.1(33616):app@shop:[21134]:";
  // An INSERT of rows one a line, longer than the cap, without a closing ";".
  std::vector<std::string> flood{stmtOf(a, "INSERT INTO t VALUES (1,")};
  for (size_t fed = 0; fed <= kMaxJoinedStatement; fed += 1000) flood.push_back("\t('" + std::string(994, 'x') + "'),");
  flood.push_back("\t(2)");
  const std::string warning = "W:dropping a statement joined from continuation lines: longer than 1048576 bytes";
  // The dropped statement's duration line once the skip has ended: a
  // duration with nothing waiting, as for any statement not timed.
  const std::string untimed = sline("D:cannot parse query line: ", a + "LOG:", durOf(a, "5000"));
  struct Case {
    const char* what;
    std::vector<std::string> before, after;  // the lines around the flood
    std::vector<Want> events;
    std::vector<std::string> log;
  } cases[] = {
      {"another backend's statement and its duration", {}, {stmtOf(b, "SELECT 2"), durOf(b, "0.2"), durOf(a, "5000")},
       {{"SELECT 2", 200'000}}, {warning, untimed}},
      {"another backend's statement ending in \";\"", {}, {stmtOf(b, "SELECT 2;"), durOf(b, "0.2"), durOf(a, "5000")},
       {{"SELECT 2", 200'000}}, {warning, untimed}},
      {"another backend's statement continued over lines", {},
       {stmtOf(b, "SELECT x,"), "\ty FROM u", durOf(a, "5000"), durOf(b, "0.3")}, {{"SELECT x, \ty FROM u", 300'000}},
       {warning, untimed}},
      {"the duration line of a statement logged before", {stmtOf(b, "SELECT 2;")}, {durOf(b, "0.2"), durOf(a, "5000")},
       {{"SELECT 2", 200'000}}, {warning, untimed}},
      {"the dropped statement's own duration line ends the skip with it", {},
       {durOf(a, "5000"), stmtOf(a, "SELECT 3;"), durOf(a, "0.4")}, {{"SELECT 3", 400'000}}, {warning}},
  };
  for (const auto& cs : cases) {
    std::vector<std::string> lines = cs.before;
    lines.insert(lines.end(), flood.begin(), flood.end());
    lines.insert(lines.end(), cs.after.begin(), cs.after.end());
    Outcome r = run(lines);
    ASSERT_EQ(r.events.size(), cs.events.size()) << cs.what;
    for (size_t i = 0; i < cs.events.size(); ++i) {
      EXPECT_EQ(r.events[i]->Text(), cs.events[i].text) << cs.what;
      EXPECT_EQ(r.events[i]->Duration(), cs.events[i].duration) << cs.what;
    }
    EXPECT_EQ(r.log, cs.log) << cs.what;
  }
}

// A statement just under the cap is still taken whole.
TEST(Parser, JoinedStatementUnderCap) {
  Events out(kEventsCapacity);
  Parser p(out);
  std::string first = stmt("SELECT 'a',");
  p.Line(first);
  size_t total = first.size() + 1;
  const std::string piece(999, 'y');
  while (total + piece.size() + 2 + 20 < kMaxJoinedStatement) {
    p.Line(piece + ",");
    total += piece.size() + 2;
  }
  p.Line("1;");
  p.Line(dur("1"));
  auto ev = out.TryReceive();
  ASSERT_TRUE(ev.has_value());
  EXPECT_GT((*ev)->Text().size(), kMaxJoinedStatement - 2000);
}

// Closing the lines queue closes the events queue after the last complete
// pair; a statement without its duration is dropped.
TEST(Parse, ClosingLinesClosesEvents) {
  Lines lines(kLinesCapacity);
  Events events = Parse(lines);
  ASSERT_TRUE(lines.Send(stmt("SELECT 1;")));
  ASSERT_TRUE(lines.Send(dur("1")));
  ASSERT_TRUE(lines.Send(stmt("SELECT 2;")));
  lines.Close();
  auto first = events.Receive();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first)->Text(), "SELECT 1");
  EXPECT_FALSE(events.Receive().has_value());
}

// More events than the queue holds: the parser waits for the consumer and
// loses nothing.
TEST(Parse, WaitsForSlowConsumer) {
  Lines lines(kLinesCapacity);
  Events events = Parse(lines);
  constexpr int kN = kEventsCapacity * 3;
  for (int i = 0; i < kN; ++i) {
    ASSERT_TRUE(lines.Send(stmt("SELECT " + std::to_string(i) + ";")));
    ASSERT_TRUE(lines.Send(dur("1")));
  }
  lines.Close();
  int n = 0;
  while (auto ev = events.Receive()) {
    EXPECT_EQ((*ev)->Text(), "SELECT " + std::to_string(n));
    ++n;
  }
  EXPECT_EQ(n, kN);
}

// Corrupt bytes: every single-byte change of a valid log, and random byte
// soup, parse without a crash and never log statement text.
TEST(Parser, CorruptBytes) {
  const std::vector<std::string> base = {stmt("SELECT secret1,"), "secret2", dur("1.5"),
                                         stmt("ALTER USER x PASSWORD 'secret3';"), dur("2")};
  std::string joined;
  for (const auto& l : base) joined += l + "\n";
  const char replacements[] = {'\0', '\n', ',', ';', ':', '(', ')', '[', ']', '@', ' ', '\xff', '9', 'm'};
  LogCapture cap;
  for (size_t i = 0; i < joined.size(); ++i) {
    for (char r : replacements) {
      std::string c = joined;
      c[i] = r;
      Events out(kEventsCapacity);
      Parser p(out);
      size_t start = 0;
      while (start <= c.size()) {
        size_t nl = c.find('\n', start);
        if (nl == std::string::npos) nl = c.size();
        p.Line(std::string_view(c).substr(start, nl - start));
        start = nl + 1;
      }
    }
  }
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) {
    Events out(kEventsCapacity);
    Parser p(out);
    std::string line(rng() % 200, '\0');
    for (auto& ch : line) ch = static_cast<char>("0123456789-: UTC()@[]LOGstatement,;dura\xc2\xa0\n"[rng() % 42]);
    p.Line(line);
  }
  for (const auto& l : cap.Raw()) {
    for (const char* s : {"secret1", "secret2", "secret3"}) EXPECT_EQ(l.find(s), std::string::npos) << l;
  }
}

}  // namespace
}  // namespace agents::ri_rizar_oreruru::slowlog::parser
