// chain_test.cc: statements after ";", deep nesting, and the work both take on
// hostile texts (bounded by counting, not by timing).
#include <gtest/gtest.h>

#include <string>

#include "core/digest/call.h"
#include "core/digest/digest.h"
#include "core/digest/settings.h"
#include "digest_test_util.h"

namespace core::digest {
namespace {

using internal::kMaxSubselectDepth;
using internal::WorkStats;
using testing::digestOf;
using testing::DigestTest;
using testing::expectGolden;
using testing::P;

std::string repeat(const std::string& s, int n) {
  std::string out;
  out.reserve(s.size() * static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

DigestResult digestWork(std::string* q, SqlDigestFlags flags, WorkStats* work) {
  DigestResult d;
  internal::digestWithStats(q->data(), q->size(), flags, &d, work);
  return d;
}

TEST_F(DigestTest, Statements) {
  expectGolden({
      {"blank after", "SELECT 1; SELECT 2", P, "select ?; select ?"},
      {"no blank", "SELECT 1;SELECT 2", P, "select ?;select ?"},
      {"blank before", "SELECT 1 ; SELECT 2", P, "select ? ; select ?"},
      {"three", "SELECT 1; SELECT 'a'; SELECT x", P, "select ?; select ?; select x"},
      {"blank at the end", "SELECT 1; ", P, "select ?"},
      {"two blanks at the end", "SELECT 1;  ", P, "select ?"},
      {"empty statements", "SELECT 1;;; SELECT 2", P, "select ?;;; select ?"},
      {"cut", "SELECT 1; SELECT 2", P | Flag::truncate_multi_stmt, "select ?;..."},
      {"cut, blank before", "SELECT 1 ; SELECT 2", P | Flag::truncate_multi_stmt, "select ?;..."},
      {"cut, empty rest", "SELECT 1;;", P | Flag::truncate_multi_stmt, "select ?"},
      {"cut, rest only a comment", "SELECT 1; /* x */", P | Flag::truncate_multi_stmt, "select ?"},
      {"cut, empty then a statement", "SELECT 1;; SELECT 2", P | Flag::truncate_multi_stmt, "select ?;..."},
  });
}

TEST_F(DigestTest, CutStatementsKeepTheirTags) {
  std::string q = "/* a=1 */ SELECT 1; /* b=2 */ SELECT 2; SELECT 3 /* c=3 */";
  DigestResult d = Digest(q, P | Flag::truncate_multi_stmt);
  EXPECT_EQ(d.digest, "select ?;...");
  EXPECT_TRUE(d.truncated);
  EXPECT_EQ(d.tags, (std::vector<Tag>{{"a", "1"}, {"b", "2"}, {"c", "3"}}));
  q = "SELECT 1;";
  d = Digest(q, P | Flag::truncate_multi_stmt);
  EXPECT_FALSE(d.truncated);
}

TEST_F(DigestTest, StopwordsApplyToEachStatementAndTheWhole) {
  SetStopwords({"where"});
  EXPECT_EQ(digestOf("select 1; select 2 where x; select 3", P), "select ?; select ? where");
  SetStopwords({"?; sel"});
  EXPECT_EQ(digestOf("select 1; select 2; select 3", P), "select ?; sel");
  SetStopwords({"zz", "select"});
  EXPECT_EQ(digestOf("select 1; select 2; select 3", P), "select");
  SetStopwords({"y"});
  EXPECT_EQ(digestOf("select x; select y; select z", P), "select x; select y");
}

// Each statement after a ";" sees the rest of the text as if it had been moved
// down behind the digest written so far, with blanks filling the end: its input
// limit, its truncation and the strips that depend on it follow from that.
TEST_F(DigestTest, StatementsSeeTheTextAsMovedDown) {
  SetMaxDigestLen(40);
  std::string q = "SELECT '" + std::string(29, 'a') + "'; SELECT a,b,c,d,e,f FROM t";
  bool truncated = false;
  EXPECT_EQ(digestOf(q, P | Flag::strip_select_columns_ontruncate, &truncated),
            "select <columns>; select <columns> from t");
  EXPECT_TRUE(truncated);
  SetMaxDigestLen(-1);
  q = "select 'xxxx'; select 2 /* abc";
  DigestResult d = Digest(q, P | Flag::digestCollectComments);
  EXPECT_EQ(d.digest, "select ?; select ?");
  EXPECT_EQ(d.comments, "/*  abc     */");
}

// Fault: with table stripping, a statement whose table list has no closing
// clause was rewritten after the statements following it had been appended,
// and the rewrite cut them off. The list is now rewritten at its own ";".
TEST_F(DigestTest, TablesRewriteKeepsLaterStatements) {
  constexpr SqlDigestFlags kTab = P | Flag::strip_select_tables_always;
  bool truncated = false;
  EXPECT_EQ(digestOf("SELECT * FROM t1 JOIN t2 ON a = b; SELECT 2", kTab), "select * from <tables: t?, t?> ; select ?");
  EXPECT_EQ(digestOf("SELECT * FROM t1 JOIN t2 ON a = b; SELECT 2", kTab | Flag::truncate_multi_stmt, &truncated),
            "select * from <tables: t?, t?>;...");
  EXPECT_TRUE(truncated);
  // A list that is not shortened at its ";" stays as written.
  EXPECT_EQ(digestOf("SELECT * FROM t; SELECT 2", kTab), "select * from t; select ?");
  // Texts the fault does not touch digest as before: a closed list, one
  // statement, a final ";".
  expectGolden({
      {"closed list", "SELECT * FROM t1 JOIN t2 ON a = b WHERE c = 1; SELECT 2", kTab,
       "select * from <tables: t?, t?> where c=?; select ?"},
      {"one statement", "SELECT * FROM t1 JOIN t2 ON a = b", kTab, "select * from <tables: t?, t?>"},
      {"final semicolon", "SELECT * FROM t1 JOIN t2 ON a = b;", kTab, "select * from <tables: t?, t?>"},
      {"final semicolon and blank", "SELECT * FROM t1 JOIN t2 ON a = b; ", kTab, "select * from <tables: t?, t?>"},
  });
}

// Fault: a statement end at ";" that cut the digest (a select list that runs
// to the ";") left the recorded table positions pointing into the cut text;
// rewriting them spliced the table list into the marker or ran past the digest.
TEST_F(DigestTest, TablesRewriteSkipsStalePositions) {
  constexpr SqlDigestFlags kSelTab = P | Flag::strip_select_columns | Flag::strip_select_tables_always;
  expectGolden({
      // (The second statement sees the text moved down behind the first one's
      // shorter digest, so its open select list also counts as long.)
      {"chained", "SELECT f(a FROM b) JOIN c ON d = e; SELECT 2", kSelTab, "select <columns>; select <columns>"},
      {"final semicolon", "SELECT f(a FROM b) JOIN c ON d = e;", kSelTab, "select <columns>"},
      {"no semicolon", "SELECT f(a FROM b) JOIN c ON d = e", kSelTab, "select <columns>"},
  });
  // The shape the fuzzer found: a flag trigger switches column stripping on in
  // a sub-select whose statements follow a ";".
  SetDigestFlagTriggers(Flag::strip_select_columns | Flag::truncate_multi_stmt | Flag::digestStripConditions,
                        {" from ", "select", " "});
  EXPECT_EQ(digestOf(" * FROM SELECT a FROM (SELECT b FROsele?t JOIN d ON x.a = d.a WHERE y = 1; SELECT * FROM t1",
                     Flag::pgsql | Flag::strip_select_tables_always),
            "* from select a from <tables: ...>");
}

// Fault: every nested "(select" was one more nested call, so a text from the
// monitored server could overflow the stack. Past kMaxSubselectDepth levels the
// rest is one "?" and the digest is marked truncated.
TEST_F(DigestTest, DeepNestingIsBounded) {
  const int n = 10000;
  std::string q = "select * from " + repeat("(select * from ", n) + "t" + std::string(n, ')');
  const size_t len = q.size();
  WorkStats work;
  DigestResult d = digestWork(&q, P, &work);
  EXPECT_EQ(d.digest, "select * from " + repeat("(select * from ", kMaxSubselectDepth) + "(?");
  EXPECT_TRUE(d.truncated);
  EXPECT_EQ(work.max_depth, kMaxSubselectDepth);
  EXPECT_LE(work.loop_steps, static_cast<int64_t>(2 * len));
  EXPECT_LE(work.bytes_moved, static_cast<int64_t>((kMaxSubselectDepth + 1) * len));

  // The same through IN lists, and with no input limit at all.
  q = "select 1 where x in " + repeat("(select x from t where x in ", n) + "(1)" + std::string(n, ')');
  d = digestWork(&q, P | Flag::digestNoTruncation, &work);
  EXPECT_TRUE(d.truncated);
  EXPECT_EQ(work.max_depth, kMaxSubselectDepth);
  // Each list writes its ")" after its sub-select's digest, closed or not.
  EXPECT_EQ(d.digest, "select ? where x in (" + repeat("select x from t where x in (", kMaxSubselectDepth - 1) +
                          "select x from t where x in (?" + std::string(kMaxSubselectDepth, ')'));

  // Nesting up to the bound digests whole.
  q = "select " + repeat("(select ", kMaxSubselectDepth) + "1" + std::string(kMaxSubselectDepth, ')');
  d = digestWork(&q, P, &work);
  EXPECT_EQ(d.digest, "select " + repeat("(select ", kMaxSubselectDepth) + "?" + std::string(kMaxSubselectDepth, ')'));
  EXPECT_FALSE(d.truncated);
}

// Fault: each statement after ";" was one more nested call and moved the whole
// rest of the text: a deep stack and quadratic work in the number of
// statements. The statements are now walked in a loop and nothing is moved.
TEST_F(DigestTest, ManyStatementsTakeLinearWork) {
  const int n = 100000;
  std::string q = repeat("select 1;", n);
  const auto len = static_cast<int64_t>(q.size());
  WorkStats work;
  DigestResult d = digestWork(&q, P, &work);
  EXPECT_EQ(d.digest, repeat("select ?;", n - 1) + "select ?");
  EXPECT_EQ(d.verb, "select");
  EXPECT_EQ(work.bytes_moved, 0);
  EXPECT_LE(work.loop_steps, 2 * len);
  EXPECT_EQ(work.max_depth, 0);

  q = repeat("select 1; ", n) + "select 2 /* t=v */";
  d = digestWork(&q, P | Flag::truncate_multi_stmt, &work);
  EXPECT_EQ(d.digest, "select ?;...");
  EXPECT_EQ(d.tags, (std::vector<Tag>{{"t", "v"}}));
  EXPECT_LE(work.loop_steps, 2 * static_cast<int64_t>(q.size()));

  // Stop words and flag triggers are searched once over the text, not once
  // per statement.
  SetStopwords({"zzz", "yyy"});
  SetDigestFlagTriggers(Flag::strip_case_always, {"never there"});
  q = repeat("select (select 1); ", n);
  d = digestWork(&q, P, &work);
  EXPECT_EQ(d.digest.size(), repeat("select (select ?); ", n).size() - 2);
  EXPECT_LE(work.bytes_searched, 8 * static_cast<int64_t>(q.size()));
  EXPECT_LE(work.loop_steps, 2 * static_cast<int64_t>(q.size()));
}

// Fault: every closed group is compared with every earlier group end, so a
// text of many distinct groups took quadratic time (about 40 s for 1 MB with
// digestNoTruncation). Past a budget proportional to the text only the
// nearest group ends are tried.
TEST_F(DigestTest, RepeatCollapseTakesLinearWork) {
  std::string q = "select ";
  const char letters[] = "ghijklmnopqrstuvwxyz";
  for (int i = 0; i < 20 * 20 * 20 * 20; ++i) {
    q += '(';
    for (int d = 0, v = i; d < 4; ++d, v /= 20) q += letters[v % 20];
    q += ')';
  }
  const auto len = static_cast<int64_t>(q.size());
  WorkStats work;
  DigestResult d = digestWork(&q, P | Flag::digestNoTruncation, &work);
  EXPECT_EQ(static_cast<int64_t>(d.digest.size()), len);  // nothing repeats
  EXPECT_LE(work.collapse_steps, internal::kCollapseBudgetPerByte * len + internal::kCollapseBudgetBase +
                                     internal::kCollapseWindow * len / 6);
  // Within the budget a repeat is found however far back its twin is: a run
  // of 40 groups repeated right after itself collapses (groups that follow each
  // other with no separator collapse from the second copy on).
  std::string block;
  for (int i = 0; i < 40; ++i) block += std::string("(") + letters[i % 20] + letters[i / 20] + ")";
  EXPECT_EQ(digestOf("select " + block + block + block, P), "select " + block);
  EXPECT_EQ(digestOf("select " + block + " or " + block + " or " + block, P), "select " + block + " or " + block);
}


// Fault: a failed test of the insert column-strip expression reads the whole
// working buffer to the scan end, and it ran again at every "(" of an INSERT
// and for every INSERT of a ";" chain: 1.6 MB of INSERTs that the expression
// does not match took about 30 s. Failed tests now share a budget
// proportional to the text.
TEST_F(DigestTest, InsertExpressionTestsTakeLinearWork) {
  ASSERT_TRUE(SetColumnStripRegexp("into big_\\?", {"insert"}).ok());
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"parentheses", "insert into t select " + repeat("f(", 8000)},
      {"statements", repeat("insert into t values (1);", 4000)},
  };
  for (const auto& c : cases) {
    std::string q = c.text;
    const auto len = static_cast<int64_t>(q.size());
    WorkStats work;
    digestWork(&q, P, &work);
    EXPECT_LE(work.insert_match_bytes,
              internal::kInsertMatchBudgetPerByte * len + internal::kInsertMatchBudgetBase + len)
        << c.name;
  }
  // Within the budget every statement is tested, against its own digest.
  EXPECT_EQ(digestOf(repeat("insert into t values (1); ", 100) + "insert into big_1 values (1, 2)", P),
            repeat("insert into t values (?); ", 100) + "insert into big_? values (...)");
}

}  // namespace
}  // namespace core::digest
