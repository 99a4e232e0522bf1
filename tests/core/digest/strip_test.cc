// strip_test.cc: the strip machines: select, update and insert column lists,
// conditions, CASE and table lists, alone and together.
#include <gtest/gtest.h>

#include <string>

#include "core/digest/digest.h"
#include "core/digest/settings.h"
#include "core/digest/tables.h"
#include "digest_test_util.h"

namespace core::digest {
namespace {

using testing::digestOf;
using testing::DigestTest;
using testing::expectGolden;
using testing::P;

// Each of these constants adds a single strip flag to the same base, so a marker in the expected
// text of a row that uses one alone can be put down to that one strip.
constexpr SqlDigestFlags kSel = P | Flag::strip_select_columns;
constexpr SqlDigestFlags kUpd = P | Flag::strip_update_columns;
constexpr SqlDigestFlags kIns = P | Flag::strip_insert_columns;
constexpr SqlDigestFlags kCond = P | Flag::digestStripConditions;
constexpr SqlDigestFlags kCase = P | Flag::strip_case_always;
constexpr SqlDigestFlags kTab = P | Flag::strip_select_tables_always;

// With a clause after it, the list gives way only to a marker shorter than itself: " a, b, c, d "
// takes 12 bytes against 11 for " <columns> ", while the 6 bytes of " a, b " stay. A list that
// runs to the end of the text is never kept here: " abcdefghijk" has room for the marker, but " a"
// has not and is dropped, leaving a bare "select".
TEST_F(DigestTest, SelectColumns) {
  // Only a FROM at the list's own paren depth closes it. The FROM inside EXTRACT(...) and the one
  // in a nested sub-select are passed over, so both rows end in one marker before the outer "from
  // t".
  expectGolden({
      {"twelve bytes", "SELECT a, b, c, d FROM t", kSel, "select <columns> from t"},
      {"ten bytes stay", "SELECT a, b FROM t", kSel, "select a, b from t"},
      {"list to the end, short", "SELECT a", kSel, "select"},
      {"list to the end, long", "SELECT abcdefghijk", kSel, "select <columns>"},
      {"from inside parens", "SELECT EXTRACT(YEAR FROM d), b, c, d FROM t", kSel, "select <columns> from t"},
      {"sub-select in the list", "SELECT a, (SELECT x FROM y), c FROM t", kSel, "select <columns> from t"},
      {"with query", "WITH x AS (SELECT a, b, c, d FROM t) SELECT * FROM x", kSel,
       "with x as (select <columns> from t) select * from x"},
      {"explain", "EXPLAIN SELECT a, b, c, d FROM t", kSel, "explain select <columns> from t"},
      {"only when truncated", "SELECT a, b, c, d FROM t", P | Flag::strip_select_columns_ontruncate,
       "select a, b, c, d from t"},
      {"not a select", "DELETE FROM t WHERE a IN (SELECT a, b, c, d FROM u)", kSel,
       "delete from t where a in (select <columns> from u)"},
  });
}

TEST_F(DigestTest, SelectColumnsWhenTruncated) {
  // Thirty bytes end exactly after "WHERE", so the column list is complete and closed by its FROM
  // although the text counts as cut. The same flag leaves an uncut text alone in the table above.
  SetMaxDigestLen(30);
  EXPECT_EQ(digestOf("SELECT a, b, c, d FROM t WHERE x = 1 AND y = 2", P | Flag::strip_select_columns_ontruncate),
            "select <columns> from t where");
}

// The length that counts is that of the digested list, after values became "?". " a=?, b=?, c=? "
// is 15 bytes and gives way to the 11 of " <columns> ", while " a=?, b=? " is 10 and stays. A
// WHERE inside a parenthesised sub-select does not close the list.
TEST_F(DigestTest, UpdateColumns) {
  expectGolden({
      {"twelve bytes", "UPDATE t SET a = 1, b = 2, c = 3 WHERE id = 4", kUpd, "update t set <columns> where id=?"},
      {"ten bytes stay", "UPDATE t SET a = 1, b = 2 WHERE id = 4", kUpd, "update t set a=?, b=? where id=?"},
      {"list to the end", "UPDATE t SET a = 1, b = 2, c = 3", kUpd, "update t set <columns>"},
      {"sub-select in the list", "UPDATE t SET a = (SELECT b FROM c WHERE d = 1), e = 2, f = 3 WHERE id = 4", kUpd,
       "update t set <columns> where id=?"},
      {"only when truncated", "UPDATE t SET a = 1, b = 2, c = 3 WHERE id = 4",
       P | Flag::strip_update_columns_ontruncate, "update t set a=?, b=?, c=? where id=?"},
  });
}

// The first "(" of an insert or replace ends the digest with "(...)", whether it opens the column
// names or the values, so nothing after it is written, not even a second statement. The SET form
// has no such paren and follows the column-list rule instead: " a=1" is 4 bytes, too few for the
// 10 of " <columns>", so the list is dropped and "set" remains.
TEST_F(DigestTest, InsertColumns) {
  expectGolden({
      {"column list", "INSERT INTO t (a, b) VALUES (1, 2)", kIns, "insert into t (...)"},
      {"values list", "INSERT INTO t VALUES (1, 2)", kIns, "insert into t values (...)"},
      {"set form", "INSERT INTO t SET a = 1, b = 2, c = 3", kIns, "insert into t set <columns>"},
      {"set form, no room", "insert into t set a=1", kIns, "insert into t set"},
      {"replace", "REPLACE INTO t (a) VALUES (1)", kIns, "replace into t (...)"},
      {"not an insert", "SELECT f(1)", kIns, "select f(?)"},
      {"rest dropped", "INSERT INTO t (a) VALUES (1); SELECT 2", kIns, "insert into t (...)"},
  });
  // One tag comment stands before the paren and one after it, so the number of tags shows how far
  // the text was read.
  std::string q = "/* a=b */ INSERT INTO t (x) VALUES (1) /* c=d */";
  DigestResult d = Digest(q, kIns);
  EXPECT_EQ(d.verb, "insert");
  // Stopping early at the paren is not reported as truncation; that field must stay false here
  // although part of the text was left unread.
  EXPECT_FALSE(d.truncated);
  ASSERT_EQ(d.tags.size(), 1u);  // reading stopped at the "("
}

TEST_F(DigestTest, ColumnStripExpressions) {
  // The space at the end of the pattern still has to match, although the digest later continues
  // with "(...)". The pattern is in lower case and matches a statement typed in upper case.
  ASSERT_TRUE(SetColumnStripRegexp("^insert into t ", {"insert"}).ok());
  ASSERT_TRUE(SetColumnStripRegexp("set a", {"update"}).ok());
  // This pattern matches text that follows the column list, so the choice to strip a select list
  // cannot be made from the list alone: the table name after FROM has to be known too.
  ASSERT_TRUE(SetColumnStripRegexp("from big", {"select"}).ok());
  // All three expressions are active at once and no strip flag is added, so each row depends on
  // the expression for its own verb. In the update that must not match, "a" is assigned second, so
  // "set a" never occurs as a run of text.
  expectGolden({
      {"insert matches", "INSERT INTO t (a, b) VALUES (1, 2)", P, "insert into t (...)"},
      {"insert does not match", "INSERT INTO u (a) VALUES (1)", P, "insert into u (a) values (?)"},
      {"update matches", "UPDATE t SET a = 1, b = 2, c = 3 WHERE id = 4", P, "update t set <columns> where id=?"},
      {"update does not match", "UPDATE t SET b = 1, a = 2, c = 3 WHERE id = 4", P,
       "update t set b=?, a=?, c=? where id=?"},
      {"select matches", "SELECT a, b, c, d FROM big", P, "select <columns> from big"},
      {"select does not match", "SELECT a, b, c, d FROM small", P, "select a, b, c, d from small"},
  });
}

// Before another clause the digested conditions are measured: " a=? and b=? " is 13 bytes, less
// than the 14 of " <conditions> ", and stays. At the end of the text the source bytes give the
// room: " a = 1 AND b = 2" has 16, enough for the 13 of " <conditions>", even though its digest is
// only 12. " a = 1" has 6 and keeps its digested form, unlike a short column list, which is
// dropped.
TEST_F(DigestTest, Conditions) {
  expectGolden({
      {"with a clause after", "SELECT * FROM t WHERE a = 1 AND b = 2 AND c = 3 ORDER BY d", kCond,
       "select * from t where <conditions> order by d"},
      {"fourteen bytes stay", "SELECT * FROM t WHERE a = 1 AND b = 2 ORDER BY d", kCond,
       "select * from t where a=? and b=? order by d"},
      {"to the end", "SELECT * FROM t WHERE a = 1 AND b = 2", kCond, "select * from t where <conditions>"},
      {"short, to the end", "SELECT * FROM t WHERE a = 1", kCond, "select * from t where a=?"},
      {"limit", "SELECT * FROM t WHERE a = 1 AND b = 2 AND c = 3 LIMIT 10", kCond,
       "select * from t where <conditions> limit ?"},
      {"delete", "DELETE FROM t WHERE a = 1 AND b = 2 AND c = 3", kCond, "delete from t where <conditions>"},
      {"only when truncated", "SELECT * FROM t WHERE a = 1 AND b = 2 AND c = 3 ORDER BY d",
       P | Flag::digestStripConditionsOnTruncate, "select * from t where a=? and b=? and c=? order by d"},
  });
}

// Fault: a sub-select that ended at its ")" could get a conditions marker
// reaching up to that ")", so that the ")" its caller writes after it landed
// on the first unread byte (and, at the end of the buffer, past it).
TEST_F(DigestTest, ConditionsMarkerLeavesRoomForTheClosingParen) {
  // The spaces after WHERE set the room. Seven of them plus "d = 0" make 12 bytes before the ")",
  // one less than " <conditions>" needs, so the digested condition stays. Eight make 13 and the
  // marker fits exactly. Keep the spacing when editing these rows.
  expectGolden({
      {"one byte short", "SELECT (SELECT a FROM u WHERE       d = 0) x", kCond, "select (select a from u where d=?) x"},
      {"room", "SELECT (SELECT a FROM u WHERE        d = 0) x", kCond, "select (select a from u where <conditions>) x"},
      {"at the buffer end", "SELECT (SELECT a FROM u WHERE       d = 0)", kCond, "select (select a from u where d=?)"},
  });
}

// The whole body between CASE and its own END shrinks to "~". Nested cases are counted, so an
// inner END does not finish the outer one and a single mark results, while two cases side by side
// get one each. This strip stands back when another one is switched on: the last row adds the
// conditions flag and the CASE is written out, although the text has no WHERE.
TEST_F(DigestTest, Case) {
  expectGolden({
      {"case", "SELECT CASE WHEN a = 1 THEN 'x' ELSE 'y' END FROM t", kCase, "select case~end from t"},
      {"nested", "SELECT CASE WHEN a THEN CASE WHEN b THEN 1 END END FROM t", kCase, "select case~end from t"},
      {"two", "SELECT CASE x WHEN 1 THEN 'a' END, CASE y WHEN 2 THEN 'b' END FROM t", kCase,
       "select case~end, case~end from t"},
      {"without end", "SELECT CASE WHEN a THEN 1", kCase, "select case~"},
      {"left alone with another strip", "SELECT CASE WHEN a = 1 THEN 'x' END FROM t", kCase | Flag::digestStripConditions,
       "select case when a=? then ? end from t"},
  });
}

// The marker lists table names only; aliases and ON conditions go. " orders o join users u on
// o.uid=u.id " is 37 bytes against 25 for the marker, whereas a lone " t " is shorter than any
// marker and stays. Names appear in digested form, so t1 and t2 both become "t?" and are listed
// twice, and quoted names keep their quotes. A sub-select counts as "..." and its inner table c is
// not listed.
TEST_F(DigestTest, Tables) {
  expectGolden({
      {"join", "SELECT a FROM orders o JOIN users u ON o.uid = u.id WHERE o.total > 100", kTab,
       "select a from <tables: orders, users> where o.total>?"},
      {"no closing clause", "SELECT a FROM t1 JOIN t2 ON t1.id = t2.id", kTab, "select a from <tables: t?, t?>"},
      {"quoted names", "SELECT a FROM \"Orders\" o JOIN \"Users\" u ON o.id = u.id WHERE x = 1", kTab,
       "select a from <tables: \"orders\", \"users\"> where x=?"},
      {"sub-select", "SELECT a FROM (SELECT b FROM c) x JOIN d ON x.a = d.a WHERE y = 1", kTab,
       "select a from <tables: d, ...> where y=?"},
      {"not shorter", "SELECT a FROM t WHERE x = 1", kTab, "select a from t where x=?"},
      {"only when truncated", "SELECT a FROM t1 JOIN t2 ON t1.id = t2.id", P | Flag::strip_select_tables_ontruncate,
       "select a from t? join t? on t?.id=t?.id"},
  });
}

// Fault: a sub-select that ended at its ")" right after an unended CASE got
// its "~" mark on the byte of that ")", so that the ")" its caller writes after
// the digest overwrote the first unread byte (and, at the end of the buffer,
// went past it). Without room for both the mark is left out, as at the end of
// a text.
TEST_F(DigestTest, CaseMarkLeavesRoomForTheClosingParen) {
  // "~" needs one byte between CASE and the ")". "CASE)" has none, so the mark is left out; the
  // single space in "CASE )" provides it.
  expectGolden({
      {"one byte short", "SELECT (SELECT CASE) x", kCase, "select (select case) x"},
      {"one byte short, word after", "(select CASE)f", kCase, "(select case)f"},
      {"room", "SELECT (SELECT CASE ) x", kCase, "select (select case~) x"},
      {"at the buffer end", "SELECT (SELECT CASE)", kCase, "select (select case)"},
  });
}

TEST(BuildTablesText, SortedNamesAndSubselects) {
  std::vector<std::string> t = {"b", "a"};
  EXPECT_EQ(internal::buildTablesText(t), " <tables: a, b> ");
  // By byte value "..." would sort before the letters, since "." is 0x2E and "a" is 0x61. It has
  // to come last, so it cannot simply be sorted along with the names.
  t = {"b", "...", "a"};
  EXPECT_EQ(internal::buildTablesText(t), " <tables: a, b, ...> ");
  // With no names the colon goes as well, not only the list after it.
  t = {};
  EXPECT_EQ(internal::buildTablesText(t), " <tables> ");
  t = {"..."};
  EXPECT_EQ(internal::buildTablesText(t), " <tables: ...> ");
  // The bytes compared are 0x42, 0x7A and 0xC3. Comparing them as signed chars would make 0xC3
  // negative and put that name first.
  t = {"\xc3\xa9", "z", "B"};  // byte order: upper case, lower case, then bytes of 0x80 and above
  EXPECT_EQ(internal::buildTablesText(t), " <tables: B, z, \xc3\xa9> ");
}

// Each strip switch turns on by itself: by its flag (the "_ontruncate" ones
// on a cut text), by a column-strip expression of one verb, or by a trigger
// that adds a flag. A call with none of them skips asking for each switch, so
// one that is missed from that test would be off here.
TEST_F(DigestTest, EachStripSwitchTurnsOnAlone) {
  struct Case {
    const char* name;
    SqlDigestFlags flag;   // added to P
    // The limits are chosen to cut inside or just after the part being stripped. Thirty bytes of
    // the update end at "c =", so its list is still open and the marker ends the digest; fifty
    // bytes of the join end before "u.id", inside the ON condition.
    int64_t max_len;       // 0: no input limit
    const char* expr_verb; // a column-strip expression for this verb only, or null
    const char* expr;
    std::string in, want;
  } cases[] = {
      {"select columns", Flag::strip_select_columns, 0, nullptr, nullptr, "SELECT a, b, c, d FROM t",
       "select <columns> from t"},
      {"select columns when cut", Flag::strip_select_columns_ontruncate, 30, nullptr, nullptr,
       "SELECT a, b, c, d FROM t WHERE x = 1 AND y = 2", "select <columns> from t where"},
      {"update columns", Flag::strip_update_columns, 0, nullptr, nullptr,
       "UPDATE t SET a = 1, b = 2, c = 3 WHERE id = 4", "update t set <columns> where id=?"},
      {"update columns when cut", Flag::strip_update_columns_ontruncate, 30, nullptr, nullptr,
       "UPDATE t SET a = 1, b = 2, c = 3 WHERE id = 4 AND x = 5", "update t set <columns>"},
      {"insert columns", Flag::strip_insert_columns, 0, nullptr, nullptr, "INSERT INTO t (a, b) VALUES (1, 2)",
       "insert into t (...)"},
      {"tables", Flag::strip_select_tables_always, 0, nullptr, nullptr,
       "SELECT a, b FROM orders o JOIN users u ON o.uid = u.id WHERE o.x = 1",
       "select a, b from <tables: orders, users> where o.x=?"},
      {"tables when cut", Flag::strip_select_tables_ontruncate, 50, nullptr, nullptr,
       "SELECT a, b FROM orders o JOIN users u ON o.uid = u.id WHERE o.x = 1 AND o.y = 2",
       "select a, b from <tables: orders, users>"},
      {"conditions", Flag::digestStripConditions, 0, nullptr, nullptr, "SELECT a FROM t WHERE x = 1 AND y = 2 AND z = 3",
       "select a from t where <conditions>"},
      {"conditions when cut", Flag::digestStripConditionsOnTruncate, 40, nullptr, nullptr,
       "SELECT a FROM t WHERE x = 1 AND y = 2 AND z = 3 AND w = 4", "select a from t where <conditions>"},
      {"case", Flag::strip_case_always, 0, nullptr, nullptr, "SELECT CASE WHEN a = 1 THEN 'x' ELSE 'y' END FROM t",
       "select case~end from t"},
      {"insert expression", 0, 0, "insert", "^insert into t ", "INSERT INTO t (a, b) VALUES (1, 2)",
       "insert into t (...)"},
      {"update expression", 0, 0, "update", "set a", "UPDATE t SET a = 1, b = 2, c = 3 WHERE id = 4",
       "update t set <columns> where id=?"},
      {"select expression", 0, 0, "select", "from big", "SELECT a, b, c, d FROM big", "select <columns> from big"},
  };
  for (const auto& c : cases) {
    // Limits and expressions are set through free functions and outlive a row. Without this reset
    // a row with max_len 0 would run under the limit of an earlier row, and an old expression
    // could switch on a strip that the row does not name.
    testing::resetSettings();
    if (c.max_len > 0) SetMaxDigestLen(c.max_len);
    // Taken after the limit is set but before the expression is, so the row's own switch is the
    // only difference between this digest and the one checked below.
    const std::string plain = digestOf(c.in, P);
    if (c.expr != nullptr) {
      ASSERT_TRUE(SetColumnStripRegexp(c.expr, {c.expr_verb}).ok()) << c.name;
    }
    // Guards against a row that proves nothing: if the text digested to the wanted form without
    // the switch, the next check would pass even with the switch ignored.
    EXPECT_NE(plain, c.want) << c.name;
    EXPECT_EQ(digestOf(c.in, P | c.flag), c.want) << c.name;
  }
  // A flag that a trigger adds.
  testing::resetSettings();
  // No strip flag is passed in the two calls below. They differ only in the table name, so the
  // marker in the first and its absence in the second both come from the trigger text.
  SetDigestFlagTriggers(Flag::digestStripConditions, {"from t"});
  EXPECT_EQ(digestOf("SELECT a FROM t WHERE x = 1 AND y = 2 AND z = 3", P), "select a from t where <conditions>");
  EXPECT_EQ(digestOf("SELECT a FROM u WHERE x = 1 AND y = 2 AND z = 3", P), "select a from u where x=? and y=? and z=?");
}

// Each marker replaces its own part and leaves the clause words around it, so one strip's end is
// still the next one's start: WHERE closes the update list and then opens the conditions. The last
// row has no WHERE, so the list runs to the end and only the column marker appears.
TEST_F(DigestTest, StripsTogether) {
  expectGolden({
      {"columns, tables and conditions",
       "SELECT a, b, c, d FROM orders o JOIN users u ON o.uid = u.id WHERE o.total > 100 AND o.x = 2 ORDER BY a",
       P | Flag::strip_select_columns | Flag::strip_select_tables_always | Flag::digestStripConditions,
       "select <columns> from <tables: orders, users> where <conditions> order by a"},
      {"update columns and conditions", "UPDATE t SET a = 1, b = 2, c = 3 WHERE id = 4 AND x = 5 AND y = 6",
       P | Flag::strip_update_columns | Flag::digestStripConditions, "update t set <columns> where <conditions>"},
      {"open list cancels conditions", "UPDATE t SET a = 1, b = 2, c = 3",
       P | Flag::strip_update_columns | Flag::digestStripConditions, "update t set <columns>"},
  });
}

}  // namespace
}  // namespace core::digest
