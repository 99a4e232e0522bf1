// types_test.cc: type names, parameter lists and argument-name counts.
#include "agents/ri-rizar-oreruru/statements/server.h"
#include "agents/ri-rizar-oreruru/statements/types.h"

#include <gtest/gtest.h>

#include "core/format.h"

namespace agents::ri_rizar_oreruru::statements {
namespace {

TEST(StatementType, NamesAndOutOfRange) {
  struct Case {
    int value;
    const char* name;
  } cases[] = {
      {0, "statements by PK"},     {1, "statements by MD5"},     {2, "grouped statements by MD5"},
      {3, "statement text by PK"}, {4, "statement text by MD5"}, {5, "activity"},
      {6, "warmup by PK"},         {7, "warmup by MD5"},         {9, "statement type 9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(String(static_cast<StatementType>(c.value)), c.name) << c.value;
  }
  EXPECT_EQ(core::Sprintf("%s", StatementType::kActivity), "activity");
}

TEST(StatementType, EveryEntryKeepsItsLayout) {
  // Width 21 for counters, 1 for texts, 14 for activity, 2 for warm-up:
  // the names the probe expects are arguments plus result columns.
  unsigned widths[] = {21, 21, 21, 1, 1, 14, 2, 2};
  unsigned args[] = {0, 0, 0, 3, 1, 0, 0, 0};
  for (int t = 0; t < kStatementTypeCount; ++t) {
    const StatementInfo* info = Lookup(static_cast<StatementType>(t));
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->func_res_wid, widths[t]) << t;
    EXPECT_EQ(info->func_args, args[t]) << t;
    EXPECT_EQ(info->check_args.size(), args[t]) << t;
    EXPECT_FALSE(info->versions.empty()) << t;
  }
  EXPECT_EQ(Lookup(static_cast<StatementType>(8)), nullptr);
  EXPECT_EQ(Lookup(StatementType::kStatementsByPK)->query_unless_func, "get_stat_statements");
}

TEST(ParamString, Table) {
  EXPECT_EQ(ParamString(0), "");
  EXPECT_EQ(ParamString(1), "$1");
  EXPECT_EQ(ParamString(3), "$1,$2,$3");
}

TEST(CountArgNames, Table) {
  struct Case {
    const char* text;
    bool valid;
    size_t want;
  } cases[] = {
      {"{userid,dbid,queryid}", true, 3},
      {"{c1}", true, 1},
      {"", false, 0},          // proargnames NULL
      {"{}", true, 1},         // split of an empty text gives one name
      {"{{a,b}}", true, 2},    // every brace at either end goes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CountArgNames(PgProcInfo{true, c.text, c.valid}), c.want) << c.text;
  }
}

TEST(IsDefiniteRefusal, OnlyLastingCodes) {
  for (const char* code : {"42703", "42883", "42P01", "42501"}) {
    EXPECT_TRUE(IsDefiniteRefusal(core::Error("x", code))) << code;
  }
  // Timeouts, terminated backends, lost connections and other failures pass.
  for (const char* code : {"57014", "57P01", "08006", "53300", "42601", ""}) {
    EXPECT_FALSE(IsDefiniteRefusal(core::Error("x", code))) << code;
  }
  EXPECT_TRUE(IsDefiniteRefusal(core::Error("x", "42P01").Wrap("outer")));
}

}  // namespace
}  // namespace agents::ri_rizar_oreruru::statements
