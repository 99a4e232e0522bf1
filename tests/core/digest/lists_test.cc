// lists_test.cc: IN, VALUES/VALUE/FIELD and ARRAY lists, sub-selects and the
// repeat collapse.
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
using testing::P;

TEST_F(DigestTest, DocumentedListExamples) {
  expectGolden({
      {"in numbers", "x IN (1, 2, 3)", P, "x in (?)"},
      {"in names", "x IN (a, b)", P, "x in (a,b)"},
      {"in name and number", "x IN (a, 1)", P, "x in (a,)"},
      {"in names with digits", "x IN (col1, col2)", P, "x in (col?,col?)"},
      {"in empty", "x IN ()", P, "x in ()"},
      {"in sub-select", "x IN (SELECT id FROM t)", P, "x in (select id from t)"},
      {"in sub-select after comment", "x IN (/* c */ SELECT id FROM t)", P, "x in (select id from t)"},
      {"values rows", "INSERT INTO t (a, b) VALUES (1, 2), (3, 4)", P, "insert into t (a, b) values (?)"},
      {"field", "ORDER BY FIELD(s, 'a', 'b'), n", P, "order by field(?), n"},
      {"array", "SELECT ARRAY[1,2,3]", P, "select array[?]"},
      {"nested array", "SELECT ARRAY[[1,2],[3,4]]", P, "select array[?]"},
      {"array of strings", "SELECT ARRAY['a','b']", P, "select array[]"},
      {"sub-select", "SELECT * FROM (SELECT a FROM t WHERE b = 1) x", P, "select * from (select a from t where b=?) x"},
      {"statements", "SELECT 1; SELECT 2", P, "select ?; select ?"},
      {"statements cut", "SELECT 1; SELECT 2", P | Flag::truncate_multi_stmt, "select ?;..."},
      {"one statement cut", "SELECT 1;", P | Flag::truncate_multi_stmt, "select ?"},
      {"final semicolon", "SELECT 1;", P, "select ?"},
      {"three groups", "WHERE (a = 1) OR (a = 2) OR (a = 3)", P, "where (a=?) or (a=?)"},
      {"groups in an in list", "x in ((1,2),(3,4),(5,6))", P, "x in ((?,?),(?,?))"},
  });
}

TEST_F(DigestTest, InLists) {
  expectGolden({
      {"nulls and numbers", "x IN (NULL, 1)", P, "x in (?)"},
      {"only null", "x IN (NULL)", P, "x in (?)"},
      {"true", "x IN (TRUE)", P, "x in (?)"},
      {"false", "x IN (false)", P, "x in (?)"},
      {"booleans and null", "x IN (true, False, null)", P, "x in (?)"},
      {"name then boolean", "x IN (a, true)", P, "x in (a,)"},
      {"strings", "x IN ('a', 'b')", P, "x in (?)"},
      {"placeholders", "x IN ($1, $2)", P, "x in (?)"},
      {"parenthesised placeholders", "x IN (($1), ( $2 ))", P, "x in (?)"},
      {"signed numbers", "x IN (-1, +2)", P, "x in (?)"},
      {"question marks", "x IN (?, ?)", P, "x in (?)"},
      {"qualified name", "x IN (a.b)", P, "x in (a.b)"},
      {"number then name", "x IN (1, a)", P, "x in (a)"},
      {"name plus number", "x IN (a+1)", P, "x in (a)"},
      {"concatenation", "x IN ('a' || 'b')", P, "x in (?|| ?)"},
      {"not in", "x NOT IN (1,2)", P, "x not in (?)"},
      {"in without blank", "x in(1,2)", P, "x in(?)"},
      {"word ending in in", "xin (1)", P, "xin (?)"},
      {"function call", "x IN (now(), 1)", P, "x in (now(), ?)"},
      {"quoted names", "x IN (\"A1\", \"b\")", P, "x in (\"a?\"\"b\")"},
      {"hex word dropped", "x IN (abcdef, deadbeef1)", P, "x in (,)"},
      {"operators kept", "x IN (a*2, b/3)", P, "x in (a*b/)"},
      {"sub-select not first", "x IN (1, SELECT 2)", P, "x in (select)"},
      // The inner list's end takes the ")" that closes the outer sub-select;
      // the outer list then writes its own ")" when there is room before the
      // scan end, that is, when the text shrank: the ids depend on this.
      {"nested sub-select", "x IN (SELECT a FROM t WHERE b IN (SELECT c FROM u))", P,
       "x in (select a from t where b in (select c from u))"},
      {"nested sub-select, shrunk", "x IN (SELECT a FROM t WHERE b IN (SELECT c FROM u WHERE d = 1))", P,
       "x in (select a from t where b in (select c from u where d=?)))"},
      {"in at scan start", "in (1)", P, "in (?)"},
      // Prefixed and dollar-quoted strings are literals, whatever their number.
      {"escape string", "x IN (E'a')", P, "x in (?)"},
      {"escape strings", "x IN (E'a', e'b\\'c', 'd')", P, "x in (?)"},
      {"bit and hex strings", "x IN (B'01', X'1f', b'1', x'ab')", P, "x in (?)"},
      {"national strings", "x IN (N'a', n'it''s', N'c') AND y = 1", P, "x in (?) and y=?"},
      {"national strings, mysql", "x IN (N'a', n'b') AND y = 1", Flag::mysql, "x in (?) and y=?"},
      {"national strings, mssql", "x IN (N'a', n'b') AND y = 1", Flag::mssql, "x in (?) and y=?"},
      {"unicode strings", "x IN (U&'a', u&'d\\0061t') AND y = 1", P, "x in (?) and y=?"},
      {"a letter alone before a string", "x IN (u'b') AND y = 1", P, "x in (u) and y=?"},
      {"character-set introducers, mysql", "x IN (_utf8mb4'a', _latin1 'b', _binary\"c\") AND y = 1", Flag::mysql,
       "x in (?) and y=?"},
      {"an underscore name, mysql", "x IN (_a, 1) AND y = 1", Flag::mysql, "x in (_a, ?) and y=?"},
      {"dollar quotes", "x IN ($$a$$, $q$b, c$q$)", P, "x in (?)"},
      {"dollar quote then number", "x IN ($$a$$, 1) AND y = 2", P, "x in (?) and y=?"},
      // A line comment is read as one: its quote opens no literal, its words
      // stay out.
      {"quote in a line comment", "x IN (-- don't\n 'secret', 'b') AND y = 'c'", P, "x in (?) and y=?"},
      {"words in a line comment", "x IN (1, -- one\n 2) AND y = 2", P, "x in (?) and y=?"},
      {"line comment at the end", "x IN (1 --", P, "x in (?"},
      {"minus signs, no comment", "x IN (1, --2)", P, "x in (-)"},
      {"hash comment", "x IN (1, # don't\n 2, 3) AND y = 'c'", Flag::mysql, "x in (?) and y=?"},
      // A "$" inside a name opens no dollar quote that would take the rest.
      {"dollar in a name", "x IN (a$b, 'secret') AND y = 'c'", P, "x in (a?,) and y=?"},
      {"dollar ending a name", "x IN (price$, 1) AND y = 2", P, "x in (price?,) and y=?"},
      {"dollar quote after a name", "x IN (a, $q$b)$q$) AND y = 2", P, "x in (a,) and y=?"},
  });
}

// A list is looked for only when the digest before the "(" (or its one
// blank) ends in the last letter of a word that opens one: each such word in
// both forms, written or reached across a comment or a line break, and words
// with those last letters that open none.
TEST_F(DigestTest, ListWordsBeforeTheParen) {
  expectGolden({
      {"in", "SELECT a FROM t WHERE b IN(1, 2)", P, "select a from t where b in(?)"},
      {"in, blank", "SELECT a FROM t WHERE b in (1, 2)", P, "select a from t where b in (?)"},
      {"in, comment", "SELECT a FROM t WHERE b IN/* c */(1, 2)", P, "select a from t where b in(?)"},
      {"in, line break", "SELECT a FROM t WHERE b IN\n  (1, 2)", P, "select a from t where b in (?)"},
      {"values", "INSERT INTO t VALUES(1, 2)", P, "insert into t values(?)"},
      {"values, blank", "INSERT INTO t VALUES (1, 2)", P, "insert into t values (?)"},
      {"value", "INSERT INTO t VALUE(1, 2)", P, "insert into t value(?)"},
      {"value, blank", "INSERT INTO t VALUE (1, 2)", P, "insert into t value (?)"},
      {"field", "SELECT FIELD(a, 1, 2) FROM t", P, "select field(?) from t"},
      {"field, blank", "SELECT FIELD (a, 1, 2) FROM t", P, "select field (?) from t"},
      {"n, no list", "SELECT min(a, 1) FROM t", P, "select min(a, ?) from t"},
      {"e, no list", "SELECT coalesce(a, 1) FROM t", P, "select coalesce(a, ?) from t"},
      {"s, no list", "SELECT os(1, 2) FROM t", P, "select os(?, ?) from t"},
      {"d, no list", "SELECT fd(1, 2) FROM t", P, "select fd(?, ?) from t"},
      {"other word", "SELECT sum(a, 1) FROM t", P, "select sum(a, ?) from t"},
      {"no word", "(1, 2)", P, "(?, ?)"},
  });
}

TEST_F(DigestTest, ValuesLists) {
  expectGolden({
      {"returning", "INSERT INTO t VALUES (1, 'a'), (2, 'b') RETURNING id", P, "insert into t values (?) returning id"},
      {"empty", "INSERT INTO t VALUES ()", P, "insert into t values ()"},
      {"blank", "INSERT INTO t VALUES ( )", P, "insert into t values ()"},
      {"value keyword", "INSERT INTO t VALUE (1)", P, "insert into t value (?)"},
      {"too short to match", "VALUES(1)", P, "values(?)"},
      {"in from", "select * from (values (1), (2)) v", P, "select * from (values (?)) v"},
      {"nested parens", "insert into t values ((1+2)*3, f(4))", P, "insert into t values (?)"},
      {"strings only", "insert into t values ('a')", P, "insert into t values (?)"},
      {"field of a longer name", "ORDER BY myfield(x, y)", P, "order by myfield(?)"},
      {"comma after list", "insert into t values (1), x", P, "insert into t values (?), x"},
      {"comment in list", "insert into t values (1 /* ) */, 2)", P, "insert into t values (?)"},
      {"bang equals ends", "select field(a)!=1", P, "select field(?)!=?"},
      {"not a values word", "select myvalues (1)", P, "select myvalues (?)"},
      // Dollar-quoted literals and line comments inside rows are passed whole.
      {"dollar quote with a paren", "insert into t values ($$a) b$$, 1) returning id", P,
       "insert into t values (?) returning id"},
      {"tagged dollar quote", "insert into t values ($q$it's$q$), ('x') returning id", P,
       "insert into t values (?) returning id"},
      {"dollar quote with a comment opener", "insert into t values ($$/*$$), (2) returning id", P,
       "insert into t values (?) returning id"},
      {"line comment with a quote", "insert into t values (1, -- it's\n 'x'), (2) returning id", P,
       "insert into t values (?) returning id"},
      {"line comment with a paren", "insert into t values (1 -- (\n), (2) returning id", P,
       "insert into t values (?) returning id"},
      // A "$" inside a name opens no dollar quote that would take the rest.
      {"dollar in a name", "insert into t values (a$b, 'x'), (c$d, 2) returning id", P,
       "insert into t values (?) returning id"},
      {"dollar ending a name", "insert into t values (price$, 1) returning id", P,
       "insert into t values (?) returning id"},
      // A quoted name is passed whole: its bytes end no list, open no literal.
      {"paren in a quoted name", "insert into t values (\"a)\", 'secret') returning id", P,
       "insert into t values (?) returning id"},
      {"quote in a quoted name", "insert into t values (\"it's\", 'x'), (1) returning id", P,
       "insert into t values (?) returning id"},
      {"dollar in a quoted name", "insert into t values (\"a$\", 'x') returning id", P,
       "insert into t values (?) returning id"},
      // An escape string is read by its backslashes: one ending in an escaped
      // quote runs on into no later literal.
      {"escaped quote last", "insert into t values (E'a\\'', ')secret') returning id", P,
       "insert into t values (?) returning id"},
      {"escaped quote last, lower case", "insert into t values (1, e'\\''), (2) returning id", P,
       "insert into t values (?) returning id"},
      {"escaped backslash last", "insert into t values (E'\\\\', ')secret') returning id", P,
       "insert into t values (?) returning id"},
      {"doubled quote in an escape string", "insert into t values (E'it''s', ')x') returning id", P,
       "insert into t values (?) returning id"},
      // mysql's back-quoted names and "#" comments are passed whole too.
      {"paren in a back-quoted name", "insert into t values (`a)`, 'secret') returning id", Flag::mysql,
       "insert into t values (?) returning id"},
      {"quote in a hash comment", "insert into t values (1, # it's\n 'a', ')secret') returning id", Flag::mysql,
       "insert into t values (?) returning id"},
      {"hash, not a comment", "insert into t values (1 # 2, ')x') returning id", P,
       "insert into t values (?) returning id"},
      // So are mssql's bracketed names: a quote in one opened a literal whose
      // end opened the next, and that one's text reached the digest.
      {"quote in a bracketed name", "insert into t values ([it's], ')secret', 1) returning id", Flag::mssql,
       "insert into t values (?) returning id"},
      {"paren in a bracketed name", "insert into t values ([a)], 'secret') returning id", Flag::mssql,
       "insert into t values (?) returning id"},
      {"bracketed name after a long item",
       "insert into t values (1, 'abc', 12345678901234567890 + [it's], ')secret') returning id", Flag::mssql,
       "insert into t values (?) returning id"},
  });
}

// Runs of list bytes without a rule are passed sixteen at a time: a rule byte
// anywhere in such a window (or just past it), a blank run that turns into
// content, and the blank after a "," must all end the run where a byte-wise
// scan would, or the list swallows too much or too little.
TEST_F(DigestTest, ValuesListsWithLongItems) {
  expectGolden({
      {"call in a long item", "INSERT INTO t VALUES (now_or_later_function_name(1), 'x')", P,
       "insert into t values (?)"},
      {"long names then returning",
       "INSERT INTO t VALUES (aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa, bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb) "
       "RETURNING id",
       P,
       "insert into t values (?) returning id"},
      {"long blank list", "INSERT INTO t VALUES (                        )", P, "insert into t values ()"},
      {"long blank run, then content", "INSERT INTO t VALUES (                        x)", P,
       "insert into t values (?)"},
      {"comment, doubled quote and quoted name after a long item",
       "INSERT INTO t VALUES (12345678901234567 /* ) */, 'it''s', \"quoted name here\"), (2, 3)", P,
       "insert into t values (?)"},
      {"separators of every width", "INSERT INTO t VALUES (1,    2,'a', 3.14159265358979323846, 'b')", P,
       "insert into t values (?)"},
      {"rows of placeholders",
       "INSERT INTO t VALUES ($1, $2), ($3, $4), ($5, $6), ($7, $8), ($9, $10) ON CONFLICT DO NOTHING", P,
       "insert into t values (?) on conflict do nothing"},
      {"slash inside a long item",
       "INSERT INTO t VALUES (aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/bbbbbbbbbbbbbbbbbbbb)", P,
       "insert into t values (?)"},
  });
}

// Inside a list that is not blank the commas are passed with the bytes
// around them; a comma in a list still blank, or between rows, keeps its
// rule.
TEST_F(DigestTest, ValuesListCommas) {
  expectGolden({
      {"commas inside strings", "insert into t values ('a, b', 'c'), (1, 2)", P, "insert into t values (?)"},
      {"only a comma", "insert into t values (,)", P, "insert into t values ()"},
      {"only blanks and a comma", "insert into t values ( , )", P, "insert into t values ()"},
      {"comma, then content", "insert into t values ( ,'x')", P, "insert into t values (?)"},
      {"comma last in the list", "insert into t values ('x',), y", P, "insert into t values (?), y"},
      {"nested list with commas", "insert into t values ('a',(1,2),'b'),(3) returning id", P,
       "insert into t values (?) returning id"},
      {"comment with a comma", "insert into t values (1,/* , */'a', 2), (3)", P, "insert into t values (?)"},
      {"blanks around commas between rows", "insert into t values ( 'a' , 'b' ),( 'c' , 'd' ) , x", P,
       "insert into t values (?), x"},
  });
}

TEST_F(DigestTest, Arrays) {
  expectGolden({
      {"empty", "SELECT ARRAY[]", P, "select array[]"},
      {"blank", "SELECT ARRAY [1]", P, "select array [?]"},
      {"not an array word", "select myarray[1]", P, "select myarray[?]"},
      {"subscript", "select a[1]", P, "select a[?]"},
      {"without pgsql", "select array[1,2]", Flag::ansi_quotes, "select array[?,?]"},
      {"with pgsql", "select array[1,2]", P, "select array[?]"},
      {"unclosed", "select array[1,2", P, "select array[?"},
      // Literals are passed whole: their brackets and digits are data.
      {"bracket in a string", "select array['a]'] from t where x = 'secret'", P, "select array[] from t where x=?"},
      {"open bracket in a string", "select array['[a'] from t where x = 1", P, "select array[] from t where x=?"},
      {"digit in a string", "select array['a1', 'b']", P, "select array[]"},
      {"doubled quote", "select array['it''s]'], 'x'", P, "select array[], ?"},
      {"escaped quote", "select array[E'a\\']', 'b'] from t", P, "select array[] from t"},
      {"escaped quote last", "select array[E'a\\'', 'b]'] from t where x = 1", P, "select array[] from t where x=?"},
      {"escaped quote last, lower case", "select array[e'\\'', 'b'] from t", P, "select array[] from t"},
      {"dollar quote", "select array[$$a]$$, $q$1$q$] from t", P, "select array[] from t"},
      {"number and string", "select array[1, 'x]']", P, "select array[?]"},
      // A "$" inside a name opens no dollar quote that would take the rest.
      {"dollar in a name", "select array[a$b] from t where x = 'y'", P, "select array[] from t where x=?"},
      {"dollar ending a name", "select array[price$, 1] from t where x = 'y'", P,
       "select array[?] from t where x=?"},
      {"dollar quote after a name's dollar", "select array[a$, $$]$$] from t", P, "select array[] from t"},
      // A quoted name is passed whole: its bytes end no array, open no literal.
      {"bracket in a quoted name", "select array[\"a]\", 1] from t where x = 'secret'", P,
       "select array[?] from t where x=?"},
      {"quote in a quoted name", "select array[\"it's\", 'x'] from t where x = 1", P,
       "select array[] from t where x=?"},
      // Comments are passed whole: a quote in one opens no literal.
      {"quote in a block comment", "select array[1 /* it's */, 2] from t where x = 'y'", P,
       "select array[?] from t where x=?"},
      {"quote in a line comment", "select array[ -- don't\n 'a', 'b'] from t where x = 1", P,
       "select array[] from t where x=?"},
      {"bracket in a comment", "select array['a' /* ] */] from t", P, "select array[] from t"},
      {"minus, not a comment", "select array[a--b, 'x]'] from t", P, "select array[] from t"},
  });
}

TEST_F(DigestTest, Subselects) {
  expectGolden({
      {"scalar", "SELECT (SELECT 1)", P, "select (select ?)"},
      {"in where", "select * from t where a = (select max(b) from u)", P, "select * from t where a=(select max(b) from u)"},
      {"nested", "select * from (select * from (select 1) a) b", P, "select * from (select * from (select ?) a) b"},
      {"upper case", "SELECT * FROM (SeLeCt A FROM T) X", P, "select * from (select a from t) x"},
      {"blank after paren", "select ( select 1 )", P, "select (select ?)"},
      {"unclosed", "select (select 1", P, "select (select ?"},
      {"statements inside", "select (select 1; select 2)", P, "select (select ?; select ?)"},
      // A sub-select hands ";" on to the next statement even with
      // truncate_multi_stmt; that statement has no ";" of its own.
      {"statements inside, cut", "select (select 1; select 2)", P | Flag::truncate_multi_stmt, "select (select ?; select ?)"},
  });
}

TEST_F(DigestTest, SubselectThatDoesNotFit) {
  SetMaxDigestLen(30);
  bool truncated = false;
  // Only whole words of the nested digest that fit before the scan end stay.
  EXPECT_EQ(digestOf("select * from (select aaa, bbb from ccc) x", P, &truncated), "select * from (select aaa, bbb");
  EXPECT_TRUE(truncated);
  // A VALUES list cut by the scan end still ends with "?)".
  EXPECT_EQ(digestOf("INSERT INTO t VALUES (1, 2, 3, 4, 5, 6)", P, &truncated), "insert into t values (?)");
  EXPECT_TRUE(truncated);
}

TEST_F(DigestTest, RepeatCollapse) {
  expectGolden({
      {"two groups stay", "(a = 1) OR (a = 2)", P, "(a=?) or (a=?)"},
      {"three", "(a = 1) OR (a = 2) OR (a = 3)", P, "(a=?) or (a=?)"},
      {"four", "(a = 1) OR (a = 2) OR (a = 3) OR (a = 4)", P, "(a=?) or (a=?)"},
      {"different groups stay", "(a = 1) OR (b = 2) OR (c = 3)", P, "(a=?) or (b=?) or (c=?)"},
      {"repeated pair", "select (a)(b)(a)(b)", P, "select (a)(b)"},
      {"four in list", "x in ((1,2),(3,4),(5,6),(7,8))", P, "x in ((?,?),(?,?))"},
      {"nested groups", "((a)) and ((a)) and ((a))", P, "((a)) and ((a))"},
      {"functions", "f(1), f(2), f(3)", P, "f(?), f(?)"},
      {"no separator", "(a)(a)(a)", P, "(a)"},
  });
}

}  // namespace
}  // namespace core::digest
