// flags_test.cc: the flag texts, the settings and their setters, the verb, the
// trigger-text normalisation.
#include <gtest/gtest.h>

#include <string>

#include "core/digest/digest.h"
#include "core/digest/flags.h"
#include "core/digest/scanners.h"
#include "core/digest/settings.h"
#include "core/digest/verb.h"
#include "digest_test_util.h"

namespace core::digest {
namespace {

using testing::digestOf;
using testing::DigestTest;
using testing::P;

TEST(SqlDigestFlagsString, NamesInTheirFixedOrder) {
  EXPECT_EQ(SqlDigestFlagsString(0), "");
  EXPECT_EQ(SqlDigestFlagsString(0x20008), "mssql | truncate_multi_stmt");
  EXPECT_EQ(SqlDigestFlagsString(0xC014), "pgsql | ansi_quotes | spare_hex");
  // Bits without a name print nothing.
  EXPECT_EQ(SqlDigestFlagsString(Flag::digestParameterPlaceholders | Flag::digestAllNulls | 0x1), "");
  EXPECT_EQ(SqlDigestFlagsString(Flag::kAll),
            "mssql | mysql | pgsql | ansi_quotes | strip_select_columns | strip_select_columns_ontruncate | "
            "strip_insert_columns | strip_update_columns | strip_update_columns_ontruncate | "
            "strip_select_tables_always | strip_select_tables_ontruncate | strip_case_always | "
            "truncate_multi_stmt | spare_hex");
}

TEST(DelimitersFlag, PadsAndRefusesLongTexts) {
  DelimitersFlag d;
  EXPECT_EQ(d.String(), "= ");
  ASSERT_TRUE(d.Set(":").ok());
  EXPECT_EQ(d.String(), ": ");
  ASSERT_TRUE(d.Set("").ok());
  EXPECT_EQ(d.String(), "  ");
  ASSERT_TRUE(d.Set(":,").ok());
  EXPECT_EQ(d.String(), ":,");
  auto st = d.Set("abc");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "too many delimiters provided");
  EXPECT_EQ(d.String(), ":,");  // a refused value leaves the option as it was
  // The first byte is written into every statement's leading comment: a NUL
  // cut the statement short and a lone byte of a UTF-8 character was invalid
  // to the server, so every statement failed.
  for (std::string_view bad : {std::string_view("\0", 1), std::string_view("=\0", 2),
                               std::string_view("\xc3\xa9"), std::string_view("=\xff"),
                               std::string_view("\x80")}) {
    EXPECT_FALSE(d.Set(bad).ok()) << ::testing::PrintToString(std::string(bad));
    EXPECT_EQ(d.String(), ":,");
  }
  for (std::string_view good : {"\t", "*/", "~"}) {
    EXPECT_TRUE(d.Set(good).ok()) << good;
  }
}

TEST_F(DigestTest, SetMaxDigestLenClampsToTheDefault) {
  SetMaxDigestLen(-1);
  EXPECT_EQ(MaxDigestLen(), 2147483583);
  SetMaxDigestLen(0);
  EXPECT_EQ(MaxDigestLen(), 0);
  SetMaxDigestLen(int64_t{1} << 40);
  EXPECT_EQ(MaxDigestLen(), kDefaultMaxDigestLen);
  SetMaxDigestLen(65000);
  EXPECT_EQ(MaxDigestLen(), 65000);
}

TEST_F(DigestTest, ZeroInputLimitGivesEmptyDigests) {
  SetMaxDigestLen(0);
  std::string q = "select 1";
  DigestResult d = Digest(q, P);
  EXPECT_EQ(d.digest, "");
  EXPECT_EQ(d.verb, "");
  EXPECT_FALSE(d.truncated);
}

TEST_F(DigestTest, TruncateLenCutsTheDigestUnlessNoTruncation) {
  SetDigestTruncateLen(10);
  std::string q = "SELECT abc FROM t WHERE x = 1";  // digest of 25 bytes
  DigestResult d = Digest(q, P);
  EXPECT_EQ(d.digest, "select abc");
  EXPECT_TRUE(d.truncated);
  q = "SELECT abc FROM t WHERE x = 1";
  d = Digest(q, P | Flag::digestNoTruncation);
  EXPECT_EQ(d.digest, "select abc from t where x=?");
  EXPECT_FALSE(d.truncated);
  q = "SELECT 1";
  d = Digest(q, P);
  EXPECT_EQ(d.digest, "select ?");
  EXPECT_FALSE(d.truncated);
}

TEST_F(DigestTest, SetColumnStripRegexpChecksVerbsAndPatterns) {
  auto st = SetColumnStripRegexp("x", {"select", "delete", "update"});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "unsupported verb: delete");
  // "select" was set before the failure: its expression strips.
  std::string q = "SELECT a, b, c, d FROM x";
  EXPECT_EQ(Digest(q, P).digest, "select <columns> from x");
  // An empty pattern with no verbs clears all three.
  ASSERT_TRUE(SetColumnStripRegexp("").ok());
  q = "SELECT a, b, c, d FROM x";
  EXPECT_EQ(Digest(q, P).digest, "select a, b, c, d from x");
  // A compile error clears that verb's expression and is returned.
  ASSERT_TRUE(SetColumnStripRegexp("x", {"select"}).ok());
  EXPECT_FALSE(SetColumnStripRegexp("(", {"select"}).ok());
  q = "SELECT a, b, c, d FROM x";
  EXPECT_EQ(Digest(q, P).digest, "select a, b, c, d from x");
}

TEST_F(DigestTest, SetPreserveLiteralRegexp) {
  ASSERT_TRUE(SetPreserveLiteralRegexp("*").ok());
  EXPECT_EQ(digestOf("SELECT \"Users2\" FROM T1", P), "select \"Users2\" from t1");
  EXPECT_FALSE(SetPreserveLiteralRegexp("[").ok());
  // The failed compile leaves nothing preserved.
  EXPECT_EQ(digestOf("SELECT \"Users2\" FROM T1", P), "select \"users?\" from t?");
}

TEST(GetVerb, Table) {
  struct Case {
    std::string digest, want;
  } cases[] = {
      {"select * from t", "select"},
      {"  ((select ?)", "select"},
      {"/*!? sql_no_cache */insert into t", "insert"},
      {"/*! unclosed insert", ""},
      {"?", ""},
      {"select\xff", ""},
      {"select\x7f", ""},
      {"start_replication ?", "start_replication"},
      {"_x", ""},
      {"Select", ""},
      {"\"t\"", ""},
      {"select", "select"},
      {"   ", ""},
      {"", ""},
      {"with?", "with"},
  };
  for (const auto& c : cases) EXPECT_EQ(GetVerb(c.digest), c.want) << c.digest;
}

TEST(NormalizeTriggerText, LowersAndCollapsesBlankRuns) {
  std::string t = " SELECT\t\tFROM  x ";
  auto* p = reinterpret_cast<uint8_t*>(t.data());
  t.resize(static_cast<size_t>(internal::normalizeTriggerText(p, static_cast<int64_t>(t.size()))));
  EXPECT_EQ(t, " select from x ");
}

TEST_F(DigestTest, FlagTriggersAddFlagsToStatementsThatContainThem) {
  SetDigestFlagTriggers(Flag::strip_select_columns, {"  FROM   Big_Table "});
  // The trigger is stored normalised (" from big_table ") and searched in the
  // normalised statement, which is what then gets digested.
  EXPECT_EQ(digestOf("SELECT a, b, c, d\tFROM\nBIG_TABLE WHERE x = 1", P), "select <columns> from big_table where x=?");
  EXPECT_EQ(digestOf("SELECT a, b, c, d FROM small WHERE x = 1", P), "select a, b, c, d from small where x=?");
  // Flags 0 or no texts switch the triggers off.
  SetDigestFlagTriggers(0, {"from"});
  EXPECT_EQ(digestOf("SELECT a, b, c, d FROM big_table x", P), "select a, b, c, d from big_table x");
  SetDigestFlagTriggers(Flag::strip_select_columns, {"   "});  // normalises to " ": kept, matches any blank
  EXPECT_EQ(digestOf("SELECT a, b, c, d FROM t", P), "select <columns> from t");
}

TEST_F(DigestTest, StopwordsCutTopLevelDigests) {
  SetStopwords({"from", "om t"});
  // The cut moves to just after each word found before the current cut, in
  // order, even when that moves it further right.
  EXPECT_EQ(digestOf("SELECT a FROM t WHERE b = 1", P), "select a from t");
  SetStopwords({"where"});
  EXPECT_EQ(digestOf("SELECT a FROM (SELECT b FROM c WHERE d = 1) x", P), "select a from (select b from c where");
  DigestResult d;
  std::string q = "UPDATE t SET a = 1 WHERE b = 2";
  d = Digest(q, P);
  EXPECT_EQ(d.digest, "update t set a=? where");
  EXPECT_EQ(d.verb, "update");
  // An empty stop word empties every top-level digest; the verb is taken first.
  SetStopwords({""});
  q = "SELECT 1";
  d = Digest(q, P);
  EXPECT_EQ(d.digest, "");
  EXPECT_EQ(d.verb, "select");
}

TEST_F(DigestTest, DelimiterArgumentOverridesTheSettingOnlyWhenTwoBytes) {
  const std::string_view good[] = {":,"};
  const std::string_view bad[] = {":"};
  const std::string_view three[] = {":,;"};
  std::string q = "/* app:web,db=main */ SELECT 1";
  DigestResult d = Digest(q, P, good);
  ASSERT_EQ(d.tags.size(), 1u);
  EXPECT_EQ(d.tags[0], (Tag{"app", "web"}));
  for (auto delims : {std::span<const std::string_view>(bad), std::span<const std::string_view>(three),
                      std::span<const std::string_view>()}) {
    q = "/* app:web db=main */ SELECT 1";
    d = Digest(q, P, delims);
    ASSERT_EQ(d.tags.size(), 1u);
    EXPECT_EQ(d.tags[0], (Tag{"db", "main"}));
  }
  ASSERT_TRUE(TagDelimiters().Set(":").ok());  // ":" and a blank
  q = "/* app:web db=main */ SELECT 1";
  d = Digest(q, P);
  ASSERT_EQ(d.tags.size(), 1u);
  EXPECT_EQ(d.tags[0], (Tag{"app", "web"}));
}

}  // namespace
}  // namespace core::digest
