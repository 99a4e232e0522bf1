// match_test.cc: the line scanner against RE2 running the patterns. The
// scanner must give the same verdict and the same seven groups on every line;
// lines are built from the pieces of the prefix, then cut, repeated and
// mutated so that every delimiter turns up in every group.
#include "agents/ri-rizar-oreruru/slowlog/parser/match.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace agents::ri_rizar_oreruru::slowlog::parser {
namespace {

TEST(Patterns, TextIsUnchanged) {
  EXPECT_EQ(Pattern(LineKind::kStatement).size(), 196u);
  EXPECT_EQ(Pattern(LineKind::kDuration).size(), 202u);
}

// Fault guarded: an engine that reports the empty last repetition of the
// host, usr and db groups (each followed by "+" in the patterns).
TEST(Patterns, RE2CapturesGroupsWhole) {
  LineMatch m;
  ASSERT_TRUE(MatchLineRE2(LineKind::kStatement,
                           "2020-05-01 10:00:00 UTC:10.0.0.5(51234):app@shop:[4711]:LOG:  statement: SELECT 1;", &m));
  EXPECT_EQ(m.g[LineMatch::kHost], "10.0.0.5");
  EXPECT_EQ(m.g[LineMatch::kPort], "51234");
  EXPECT_EQ(m.g[LineMatch::kUsr], "app");
  EXPECT_EQ(m.g[LineMatch::kDb], "shop");
  EXPECT_EQ(m.g[LineMatch::kPid], "4711");
  EXPECT_EQ(m.g[LineMatch::kLast], "SELECT 1;");
  ASSERT_TRUE(MatchLineRE2(LineKind::kDuration,
                           "2020-05-01 10:00:00 UTC:10.0.0.5(51234):app@shop:[4711]:LOG:  duration: 12.5 ms", &m));
  EXPECT_EQ(m.g[LineMatch::kLast], "12.5 ");
  EXPECT_EQ(m.g[LineMatch::kUsr], "app");
}

// Returns whether the line matched (both agree, or the test has failed).
bool expectSame(LineKind kind, const std::string& line) {
  LineMatch a, b;
  const bool ma = MatchLine(kind, line, &a);
  const bool mb = MatchLineRE2(kind, line, &b);
  EXPECT_EQ(ma, mb) << (kind == LineKind::kStatement ? "statement: " : "duration: ") << line;
  if (!ma || !mb) return false;
  for (int i = 0; i <= LineMatch::kGroups; ++i) {
    // Same bytes at the same place.
    EXPECT_EQ(a.g[i].data() - line.data(), b.g[i].data() - line.data()) << i << ": " << line;
    EXPECT_EQ(a.g[i], b.g[i]) << i << ": " << line;
  }
  return true;
}

TEST(MatchLine, Examples) {
  const char* lines[] = {
      "2020-05-01 10:00:00 UTC:10.0.0.5(51234):app@shop:[4711]:LOG:  statement: SELECT 1;",
      "2020-05-01 10:00:00 UTC:10.0.0.5(51234):app@shop:[4711]:LOG:  duration: 2.500 ms",
      "2020-05-01 10:00:00 UTC:[local]:app@shop:[4711]:LOG:  statement: SELECT 1;",
      "2020-05-01 10:00:00\t \f\rUTC:::1(5432)):::a@@b@c:d::[[1]]:LOG:]:LOG: \t statement::: x]:LOG:  statement: y",
      "2020-05-01 10:00:00 UTC:h(p):u@d:[]:LOG: duration:\t12 ms]:LOG: duration: 3s",
      "2020-05-01 10:00:00 UTC:h(p):u@d:[1]:LOG:statement: x",
      "2020-05-01 10:00:00 UTC:h(p):u@d:[1]:LOG: statement:x",
      "2020-05-01 10:00:00 UTC:h(p):u@d:[1]:LOG: statement:\x0bx",
      "2020-05-01 10:00:00 UTC:h(p):u@d:[1]:LOG: statement: \n x",
      "2020-05-01 10:00:00 UTC:h(p):u@d:[1\n]:LOG: duration: 1",
      "2020-05-01\n10:00:00 UTC:h(p):u@d:[1]:LOG: duration: 1",
      "2020-05-01 10:00:00 UTC:h(p):u@d:[1]:LOG: duration: ",
      "2020-05-01 10:00:00 UTC:h(p):u@d:[1]:LOG: duration: 1.5",
      "2020-05-01 10:00:00 UTC:h(p:u@d:[1]:LOG: duration: 1",
      "2020-05-01 10:00:00 UTC:h()):u@d:[1]:LOG: duration: 1",
      "2020-05-01 10:00:00 UTC:h(():u@d:[1]:LOG: duration: 1",
      "2020-05-01 10:00:00 UTC:(1):@:[1]:LOG: duration: 1",
      "2020-05-01 10:00:00 UTC:(1):@:x[1]:LOG: duration: 1",
      "2020-05-01 10:00:00 UTCX:(1):@:[1]:LOG: duration: 1",
      "2020-05-01 10:00:00UTC:(1):@:[1]:LOG: duration: 1",
      "2020-05-01 10:00:0 UTC:(1):@:[1]:LOG: duration: 1",
      "2020-05-01 10:00:00 UTC:(1):@:[1]:LOG: \xe9statement: 1",
      "",
  };
  for (const char* l : lines) {
    expectSame(LineKind::kStatement, l);
    expectSame(LineKind::kDuration, l);
  }
}

// Random lines over the prefix's own characters: the structure is right
// often enough that both verdicts and every group boundary get exercised.
TEST(MatchLine, AgreesWithRE2OnRandomLines) {
  std::mt19937_64 rng(99);
  const std::vector<std::string> pieces = {
      "2020-05-01 10:00:00", " ", "\t", "\f", "\x0b", "UTC", ":", "::", "(", ")", "))", "@", "@@", "[", "]",
      "]]", ":LOG:", "]:LOG:", "statement", "duration", "statement:", "duration:", "12.5", " ms", "m", "s",
      "h", "10.0.0.5", "5432", "app", "shop", "4711", "SELECT 1;", "\xc3\xa9", "\xff", ",", ";", "\n"};
  const std::vector<std::string> good = {
      "2020-05-01 10:00:00 UTC:10.0.0.5(51234):app@shop:[4711]:LOG:  statement: SELECT 1;",
      "2020-05-01 10:00:00 UTC:10.0.0.5(51234):app@shop:[4711]:LOG:  duration: 2.500 ms"};
  int matched = 0;
  for (int round = 0; round < 200000; ++round) {
    std::string line;
    if (rng() % 2) {
      line = good[rng() % 2];
      // A few edits: insert pieces, delete or replace bytes.
      const int edits = 1 + rng() % 4;
      for (int e = 0; e < edits && !line.empty(); ++e) {
        const size_t at = rng() % line.size();
        switch (rng() % 3) {
          case 0: line.insert(at, pieces[rng() % pieces.size()]); break;
          case 1: line.erase(at, 1 + rng() % 3); break;
          default: line[at] = pieces[rng() % pieces.size()][0];
        }
      }
    } else {
      line = "2020-05-01 10:00:00";
      const int n = rng() % 24;
      for (int k = 0; k < n; ++k) line += pieces[rng() % pieces.size()];
    }
    matched += expectSame(LineKind::kStatement, line);
    matched += expectSame(LineKind::kDuration, line);
    if (HasFailure()) return;
  }
  // Both verdicts must be common, or the comparison proves little.
  EXPECT_GT(matched, 10000);
  EXPECT_LT(matched, 180000);
}

}  // namespace
}  // namespace agents::ri_rizar_oreruru::slowlog::parser
