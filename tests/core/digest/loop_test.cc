// loop_test.cc: golden cases of the per-byte rules, words, the input limit and
// the end of the text.
#include <gtest/gtest.h>

#include <string>

#include "core/digest/digest.h"
#include "core/digest/settings.h"
#include "digest_test_util.h"

namespace core::digest {
namespace {

using testing::digestOf;
using testing::DigestTest;
using testing::expectGolden;
using testing::Golden;
using testing::P;

// Pins the exact digest text for small queries, one rule per golden row of name, text, flags and
// expected digest. The tables go from blanks and comments through literals, numbers, words and
// operators, and the last one joins these rules inside longer stretches of words. Many rows come
// in pairs that differ in one byte or one flag, so the pair shows where a rule starts to apply.
// Flags are passed with each text, but the input limit is a setting that holds until the next
// SetMaxDigestLen, so the steps of the limit test depend on their order.
constexpr SqlDigestFlags M = Flag::mysql;
constexpr SqlDigestFlags S = Flag::mssql;
// With spare_hex only the digits of a name are masked: t_deadbeef01 becomes t_deadbeef? here, but
// t_? under P alone.
constexpr SqlDigestFlags H = P | Flag::spare_hex;  // 0xC014

// A replication position becomes a single "?" only directly after START_REPLICATION. Once SLOT and
// a name stand between, 0/0 is read as two numbers around a slash and gives "?/?".
TEST_F(DigestTest, DocumentedExamples) {
  // NULL is masked after "=" but kept after IS and IS NOT, so a comparison with NULL has the same
  // digest as one with a number, while a null test stays visible. Two dashes followed by a letter
  // are copied as operators unless mssql is set, where they open a comment and the rest of "a--b"
  // is dropped.
  expectGolden({
      {"select", "SELECT * FROM users WHERE id = 42", P, "select * from users where id=?"},
      {"placeholder and sign", "select name from t where id = $1 and x = -5", P,
       "select name from t where id=? and x=?"},
      {"quoted name and operator sign", "UPDATE \"Users\" SET n = n+1 WHERE id = 7", P,
       "update \"users\" set n=n+? where id=?"},
      {"lone plus", "n + 1", P, "n + ?"},
      {"dots", "t . col", P, "t.col"},
      {"not equal", "a != b", P, "a!=b"},
      {"assign", "x := 1", P, "x:=?"},
      {"split operator", "a < = b", P, "a<=b"},
      {"equals", "a = 1", P, "a=?"},
      {"null compare", "a = NULL", P, "a=?"},
      {"is null", "a IS NULL", P, "a is null"},
      {"is not null", "a IS NOT NULL", P, "a is not null"},
      {"boolean", "WHERE flag = TRUE", P, "where flag=?"},
      {"replication position", "START_REPLICATION 0/16B3748", P, "start_replication ?"},
      {"replication slot", "START_REPLICATION SLOT s LOGICAL 0/0", P, "start_replication slot s logical ?/?"},
      {"line comment before a word", "1-- x\nFROM", P, "?from"},
      {"dash dash letter", "a--b", P, "a--b"},
      {"dash dash mssql", "a--b", P | S, "a"},
      {"code comment", "/*!50001 SQL_NO_CACHE */", M, "/*!? sql_no_cache */"},
      {"digits in names 1", "Orders_2021_07", P, "orders_?_?"},
      {"digits in names 2", "t_deadbeef01", P, "t_?"},
      {"digits in names 3", "abc1", P, "?"},
      {"stray end of comment", "a */ b", P, "a */ b"},
  });
}

TEST_F(DigestTest, WhiteSpaceAndComments) {
  // The mysql code comment is treated as code only when its version is in range and something
  // follows it: 50001 with a body is kept in the documented examples, while 90001, 09999 and a
  // bare 50001 are dropped here like plain comments. "#" opens a comment only with mysql;
  // otherwise it is copied.
  expectGolden({
      {"empty", "", P, ""},
      {"blanks only", " \t\r\n ", P, ""},
      {"runs become one blank", "  SELECT\t\n 1  ", P, "select ?"},
      {"0xA0 is white space", "select\xa0" "a", P, "select a"},
      {"comment with blank after", "SELECT /* c */ 1", P, "select ?"},
      {"comment without blanks", "SELECT/* c */1", P, "select?"},
      {"comment then blank", "SELECT/* c */ 1", P, "select ?"},
      {"one-byte body", "select/*x*/ 1", P, "select ?"},
      {"empty comment", "select/**/1", P, "select?"},
      {"comment at the start", "/* c */ SELECT 1", P, "select ?"},
      {"open comment as last two bytes", "select 1 /*", P, "select ?"},
      {"unterminated comment", "select 1 /* x y", P, "select ?"},
      {"nested comment at the start", "/* a /* b */ c */ SELECT 1", P, "select ?"},
      {"nested comment", "SELECT /* a /* b */ c */ 1", P, "select ?"},
      {"comment nested twice", "select /* a /* b /* c */ d */ e */ 1", P, "select ?"},
      {"nested comment in a list", "x in (/* a /* b */ c */ 1, 2)", P, "x in (?)"},
      {"code comment without mysql", "/*!50001 x */ select 1", P, "select ?"},
      {"code comment version too high", "/*!90001 x */ select 1", M, "select ?"},
      {"code comment version too low", "/*!09999 x */ select 1", M, "select ?"},
      {"code comment too short", "/*!50001 */", M, ""},
      {"dash comment to end", "select 1 -- c", P, "select ?"},
      {"dash dash as last two bytes", "select 1 --", P, "select ?"},
      {"dash comment then line", "select 1 -- c\n  from t", P, "select ? from t"},
      {"hash comment mysql", "select 1 # c\nfrom t", M, "select ? from t"},
      {"hash without mysql", "select 1 # c\nfrom t", P, "select ? # c from t"},
      {"double dash minus", "select 1 - -1", P, "select ? - ?"},
  });
}

// A literal that ends early or late shifts every quote after it, so many rows add ", 1" or a FROM
// to show where reading resumed. Strings parted only by blanks merge into one "?". That is why
// 'it''s' gives the same digest with and without the doubled-quote rule: read as 'it' and 's', the
// two parts join anyway.
TEST_F(DigestTest, Literals) {
  // ESCAPE '\' is the case where the backslash must not escape the quote. Under P the literal
  // closes there and "and b=?" follows; with ansi_quotes alone the backslash takes the quote, and
  // the literal runs to the end of the text. A tagged dollar quote ends only at its own tag, so
  // the $$ inside $fn$ is part of the body. A double quote opens a string with mysql, but a name
  // once ansi_quotes is added.
  expectGolden({
      {"hex literal", "select x'ff'", P, "select ?"},
      {"bit literal", "select B'101', X'0A'", P, "select ?, ?"},
      {"escape string", "select E'a\\'b', 1", P, "select ?, ?"},
      {"e prefix without pgsql", "select e'x'", Flag::ansi_quotes, "select e?"},
      {"doubled quotes", "select 'it''s', 1", P, "select ?, ?"},
      {"doubled quotes off", "select 'it''s', 1", Flag::ansi_quotes, "select ?, ?"},
      {"adjacent strings", "select 'a'  'b', 1", P, "select ?, ?"},
      // After its closing quote and any blanks a literal is joined by a quote
      // only, and ends at the end of the text.
      {"adjacent strings over lines", "select 'a' \t\n 'b' from t", P, "select ? from t"},
      {"string, blanks, a word", "select x from t where a = 'it''s' and b = 'c' ", P,
       "select x from t where a=? and b=?"},
      {"string, then blanks to the end", "select 'a'   ", P, "select ?"},
      {"string, blanks and a statement", "select 'a'  ;select 'b'  'c' ;", P, "select ? ;select ?"},
      {"escaped quote, blanks, adjacent string", "select 'a\\' ' 'b' from t", P, "select ? from t"},
      {"backslash escape", "select 'a\\'b', 1", P, "select ?, ?"},
      {"two backslashes", "select 'a\\\\', 1", P, "select ?, ?"},
      {"unterminated string", "select 'abc", P, "select ?"},
      {"lone quote", "select '", P, "select ?"},
      {"escape operand", "a LIKE 'x\\_%' ESCAPE '\\' AND b = 1", P, "a like ? escape ? and b=?"},
      {"escape operand without pgsql", "a LIKE 'x' ESCAPE '\\' AND b = 1", Flag::ansi_quotes,
       "a like ? escape ?"},
      {"escape operand unterminated", "a LIKE 'x' ESCAPE '\\", P, "a like ? escape ?"},
      {"dollar quote", "select $$a'b$$, 1", P, "select ?, ?"},
      {"tagged dollar quote", "select $fn$ x $$ y $fn$, 1", P, "select ?, ?"},
      {"unterminated dollar quote", "select $a$ text", P, "select ?"},
      {"lone dollar", "select $", P, "select ?"},
      {"placeholder", "select $1, $23", P, "select ?, ?"},
      {"placeholder kept without the flag", "select $1", Flag::pgsql, "select $?"},
      {"dollar in a name", "select a$b", P, "select a$b"},
      // After a non-ASCII name byte a "$" belongs to the name, as the server
      // reads it, and opens no quote that would take the rest of the text.
      {"dollar after a non-ASCII name", "select caf\xc3\xa9$ from t where a = 'secret'", P,
       "select caf\xc3\xa9$ from t where a=?"},
      {"dollar in a non-ASCII name in an IN list", "x IN (prix_\xc3\xa9$, 'secret') AND y = 'c'", P,
       "x in (prix?\xc3\xa9$, ?) and y=?"},
      {"mysql single", "select 'a' \"b\", 1", M, "select ?, ?"},
      {"mysql double", "select \"a\"", M, "select ?"},
      {"mysql national", "select N'x', n'y'", M, "select ?, ?"},
      {"mysql introducer", "select _utf8'x', _latin1 'y'", M, "select ?, ?"},
      {"mysql introducer without quote", "select _utf8 x", M, "select _utf? x"},
      {"mysql ansi quoted name", "select \"Col1\"", M | Flag::ansi_quotes, "select \"col?\""},
      {"mysql back quote", "select `Tbl_2`", M, "select `tbl_?`"},
      {"mssql brackets", "select [Order Id2]", S, "select [order id?]"},
      {"bytes above 0x7f", "select caf\xc3\xa9, '\xc3\xa9'", P, "select caf\xc3\xa9, ?"},
  });
}

// A sign is swallowed into the number only where it cannot be an operator. After "=", "(" or a
// word and a blank it vanishes: "select -1" gives "select ?". Directly after a name, or after a
// number, ")", "]" or a closing quote, it stays: "length(x)-1" gives "length(x)-?". A blank does
// not hide the value before it, so "count(*) -1" keeps its minus. A word before a blank may be a
// keyword, so "a_ -1" loses it.
TEST_F(DigestTest, NumbersAndSigns) {
  // A dot belongs to the number after "=" but is a qualifier after a name: "a=.5" gives "a=?",
  // "t.5" gives "t.?". "0xg" has no hex digit after the x, so only the 0 is masked and "xg" is
  // read as a word.
  expectGolden({
      {"sign after equals", "x = +5", P, "x=?"},
      {"sign after value", "select 1 -1", P, "select ? -?"},
      {"sign after keyword", "select -1", P, "select ?"},
      {"sign after underscore", "a_-1", P, "a_-?"},
      {"sign after blank after name", "a_ -1", P, "a_ ?"},
      {"sign after paren", "f(-1)", P, "f(?)"},
      {"minus after close paren", "length(x)-1", P, "length(x)-?"},
      {"plus after close paren", "length(x)+1", P, "length(x)+?"},
      {"sign after blank after close paren", "count(*) -1", P, "count(*) -?"},
      {"sign after bracket", "a[1]-1", P, "a[?]-?"},
      {"sign after quoted name", "\"n\"+1", P, "\"n\"+?"},
      {"sign after non-ascii name", "caf\xc3\xa9-1", P, "caf\xc3\xa9-?"},
      {"fraction", "a=.5", P, "a=?"},
      {"qualifier dot", "t.5", P, "t.?"},
      {"exponent", "select 1e10, 1.5E-3", P, "select ?, ?"},
      {"hex number", "select 0x1F", P, "select ?"},
      {"not a hex number", "select 0xg", P, "select ?xg"},
      {"digits and letters", "select 12abc", P, "select ?"},
      {"placeholder after cast", "select $1::int", P, "select ?::int"},
  });
}

// A run of hex letters and digits is masked as a whole when it starts the word or follows an
// underscore and holds a digit: cafe12 gives "?", x_face1 gives "x_?". Without a digit it stays,
// as in abc_def. A single letter before a single digit also stays, so e1 gives "e?" while ab1
// gives "?". Other names lose only their digit runs, as t1 does.
TEST_F(DigestTest, Words) {
  expectGolden({
      {"lower case", "SELECT Foo FROM Bar", P, "select foo from bar"},
      {"t1", "t1", P, "t?"},
      {"cafe12", "cafe12", P, "?"},
      {"e1", "e1", P, "e?"},
      {"ab1", "ab1", P, "?"},
      {"x_ff00", "x_ff00", P, "x_?"},
      {"users_2020_01", "users_2020_01", P, "users_?_?"},
      {"hex after underscore", "tbl_a1b2", P, "tbl_?"},
      {"hex letters without digit", "abc_def", P, "abc_def"},
      {"hex word after underscore", "x_face1", P, "x_?"},
      {"mixed", "a1b1c1", P, "?"},
      {"spare hex abc1", "abc1", H, "abc?"},
      {"spare hex cafe12", "cafe12", H, "cafe?"},
      {"spare hex t_deadbeef01", "t_deadbeef01", H, "t_deadbeef?"},
      {"spare hex x_ff00", "x_ff00", H, "x_ff?"},
      {"quoted name digits", "SELECT \"Users2\".\"Col\"", P, "select \"users?\".\"col\""},
      {"quoted name hex", "select \"t_deadbeef01\"", P, "select \"t_?\""},
      {"quoted name spare hex", "select \"t_deadbeef01\"", H, "select \"t_deadbeef?\""},
      {"unterminated quoted name", "select \"abc", P, "select \"abc"},
      {"isnull ends with null", "select isnull", P | Flag::digestAllNulls, "select is?"},
      {"all nulls", "SELECT NULL, a IS NULL", P | Flag::digestAllNulls, "select ?, a is null"},
      {"null needs six bytes", "null", P | Flag::digestAllNulls, "null"},
      {"null in select kept", "SELECT NULL", P, "select null"},
      {"null after comment blank", "x =/**/ null", P, "x= ?"},
      {"true and false", "select true, false", P, "select ?, ?"},
      {"true needs six bytes", "true", P, "true"},
      {"replication position case", "start_replication 1/2 timeline 3", P, "start_replication ? timeline ?"},
      {"replication slot case", "START_REPLICATION Slot x", P, "start_replication slot x"},
      {"replication without position", "START_REPLICATION", P, "start_replication"},
      {"replication one byte, no blank", "START_REPLICATION/", P, "start_replication?"},
      {"replication without pgsql", "START_REPLICATION 0/1", Flag::ansi_quotes, "start_replication ?/?"},
  });
}

// Blanks vanish around comparison operators and just inside parentheses, but stay before a comma,
// around "::" and inside brackets: "f( x , y )" gives "f(x , y)" and "a[ 1 ]" gives "a[ ? ]". In
// "a : = 1" the two halves join, though the blank before the colon remains. Parentheses that do
// not pair up are copied as they stand.
TEST_F(DigestTest, OperatorsAndParens) {
  expectGolden({
      {"not equal", "a<>b", P, "a<>b"},
      {"greater equal", "a >= 1", P, "a>=?"},
      {"parens", "( a )", P, "(a)"},
      {"call", "f( x , y )", P, "f(x , y)"},
      {"cast", "a :: int", P, "a :: int"},
      {"colon equals", "a : = 1", P, "a :=?"},
      {"brackets", "a[ 1 ]", P, "a[ ? ]"},
      {"unbalanced", "a) b (", P, "a) b ("},
  });
}

TEST_F(DigestTest, InputLimit) {
  // The limit counts bytes of input, not of digest. In "select abcdefghij from t" the long word
  // starts at offset 7 and runs past 12, so it goes, together with the blank before it.
  SetMaxDigestLen(12);
  bool truncated = false;
  // The word crossing byte 12 is read whole, then taken back with its separator.
  EXPECT_EQ(digestOf("select abcdefghij from t", P, &truncated), "select");
  EXPECT_TRUE(truncated);
  // Only the blank before the dropped word is taken back; the comma stays.
  EXPECT_EQ(digestOf("select a, bcdefghijk", P, &truncated), "select a,");
  EXPECT_TRUE(truncated);
  EXPECT_EQ(digestOf("select a, b", P, &truncated), "select a, b");
  // This text has 11 bytes and fits, so the true left by the previous call must be overwritten
  // with false.
  EXPECT_FALSE(truncated);
  // A quoted name that crosses the limit keeps only its opening quote.
  EXPECT_EQ(digestOf("select \"abcdef\" from t", P, &truncated), "select \"");
  EXPECT_TRUE(truncated);
  // Without truncation the text is read whole.
  EXPECT_EQ(digestOf("select abcdefghij from t", P | Flag::digestNoTruncation, &truncated),
            "select abcdefghij from t");
  EXPECT_FALSE(truncated);
  SetMaxDigestLen(5);
  EXPECT_EQ(digestOf("select 1", P, &truncated), "s");  // one byte always stays
  EXPECT_TRUE(truncated);
  // Texts longer than the limit plus 63 bytes are cut there; the 63 bytes stay
  // readable for words that cross the limit.
  SetMaxDigestLen(10);
  std::string longword = "select " + std::string(100, 'a') + " x";
  // The text has 109 bytes and is cut at 10 + 63 = 73, inside the run of a's. The word still
  // counts as crossing the limit and is dropped whole, although its end was never reached.
  EXPECT_EQ(digestOf(longword, P, &truncated), "select");
  EXPECT_TRUE(truncated);
}

// The verb is the first word in lower case, found past blanks, comments and an opening
// parenthesis. WITH is reported as it stands, not the SELECT it leads to. A text that starts with
// a number or a quoted name has an empty verb. Semicolons and blanks at the end are trimmed
// repeatedly, so "select 1 ; ;" loses both.
TEST_F(DigestTest, VerbAndTrim) {
  struct Case {
    std::string in, verb, digest;
  } cases[] = {
      {"  SELECT 1;", "select", "select ?"},
      {"(SELECT 1)", "select", "(select ?)"},
      {"WITH x AS (SELECT 1) SELECT * FROM x", "with", "with x as (select ?) select * from x"},
      {"/* c */ Insert INTO t VALUES (1)", "insert", "insert into t values (?)"},
      {"1", "", "?"},
      {"\"t\"", "", "\"t\""},
      {"select 1 ; ;", "select", "select ?"},
  };
  for (const auto& c : cases) {
    std::string q = c.in;
    DigestResult d = Digest(q, P);
    EXPECT_EQ(d.digest, c.digest) << c.in;
    EXPECT_EQ(d.verb, c.verb) << c.in;
  }
}

// Words and the blanks, commas and dots between them are read in one run; the
// run must hand every other byte back to the per-byte rules, which a wrong
// hand-over shows as a changed digest (a literal read as a word, a number
// after a dot lost, a null or boolean not replaced inside the run).
TEST_F(DigestTest, WordRuns) {
  // A letter before a quote is a literal prefix only in some cases: x, b and e vanish into the
  // "?", while n stays a word and gives "n?". The same letters before a comma or blank are plain
  // names. Booleans match at the end of a word, so "nottrue" gives "not?" and "x.false" gives
  // "x.?", but "isnull" and "a.null" stay, since here a null needs a comparison before it.
  expectGolden({
      {"qualified names", "SELECT a.b, c.d FROM t", P, "select a.b, c.d from t"},
      {"prefixed literals after separators", "select x'0a', b'01', e'x\\n', n'y' from t", P,
       "select ?, ?, ?, n? from t"},
      {"prefix letters as words", "select a, x , e,n from t where b = x", P, "select a, x , e,n from t where b=x"},
      {"values inside a run", "where a is null and b = null and c = true and d = false", P,
       "where a is null and b=? and c=? and d=?"},
      {"dot before a digit", "select t.5, t .col, t. col from t", P, "select t.?, t.col, t.col from t"},
      {"digits in names", "select col_2, t0.id_deadbeef01 from events_2024_03", P,
       "select col_?, t?.id_? from events_?_?"},
      {"sub-select inside a run", "SELECT * FROM a JOIN (SELECT id FROM b) c ON c.id = a.id", P,
       "select * from a join (select id from b) c on c.id=a.id"},
      {"blank runs", "select a\tfrom\n  t,\n  u", P, "select a from t, u"},
      {"replication position", "select start_replication 0/1", P, "select start_replication ?"},
      // Only a six-byte word ending in "t" right after "(" may start a
      // sub-select; the others ending in "t", "l" or "e" keep their own rules.
      {"six-byte words ending in t",
       "INSERT INTO t SELECT amount FROM (SELECT amount FROM u) v WHERE s = (  SELECT 1) AND c IN (SELECT id FROM w)",
       P, "insert into t select amount from (select amount from u) v where s=(select ?) and c in (select id from w)"},
      {"words ending like values", "select isnull, nottrue, x.false, a.null, y = null, z = TRUE from t", P,
       "select isnull, not?, x.?, a.null, y=?, z=? from t"},
  });
}

}  // namespace
}  // namespace core::digest
