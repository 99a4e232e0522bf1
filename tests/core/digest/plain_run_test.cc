// plain_run_test.cc: both block readers of plain stretches give the digests
// (and count the loop steps) the byte loop gives, on stretches that hold each
// of the word and separator rules, and on seeded random texts of every length
// around the block size.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/digest/call.h"
#include "core/digest/digest.h"
#include "core/digest/settings_internal.h"
#include "digest_test_util.h"

namespace core::digest {
namespace {

using testing::DigestTest;
using testing::P;

struct Outcome {
  std::string digest;
  std::string verb;
  bool truncated = false;
  int64_t steps = 0;
  bool operator==(const Outcome&) const = default;
};

// How words read plain stretches: byte by byte (the reference), with the
// baseline (SSE2) block reader, or with the widest one the processor has (the
// same reader where it has no AVX2).
enum class Reader { kBytes, kBaseline, kWidest };

Outcome digestWith(std::string text, SqlDigestFlags flags, Reader reader) {
  internal::settings().plain_runs = reader != Reader::kBytes;
  internal::settings().plain_runs_baseline = reader == Reader::kBaseline;
  DigestResult d;
  internal::WorkStats work;
  internal::digestWithStats(text.data(), text.size(), flags, &d, &work);
  internal::settings().plain_runs = true;
  internal::settings().plain_runs_baseline = false;
  return {std::string(d.digest), d.verb, d.truncated, work.loop_steps};
}

class PlainRunTest : public DigestTest {
 protected:
  void TearDown() override {
    internal::settings().plain_runs = true;
    internal::settings().plain_runs_baseline = false;
    DigestTest::TearDown();
  }
};

// Each case puts one rule inside a stretch longer than a block, so the block
// reader meets it; the byte loop's digest is the expected one.
TEST_F(PlainRunTest, RulesInsideAStretch) {
  // Already in digest form: its digest is itself.
  const std::string lead = "select a.alpha, b.beta, c.gamma, d.delta, ";
  struct Case {
    const char* name;
    std::string tail;
    std::string want;  // the digest of the tail after the lead
  };
  const std::vector<Case> cases = {
      {"plain words and upper case", "Eps.Zeta, ETA from THETA", "eps.zeta, eta from theta"},
      {"tab and newline are blanks", "eps\tzeta,\neta from t", "eps zeta, eta from t"},
      {"blank run", "eps  zeta,\n\n eta from t", "eps zeta, eta from t"},
      {"blank runs of every length", "eps\n        zeta,\n\t\t  eta   theta\n\n\n\n\n\n\n\n\n\n iota from t",
       "eps zeta, eta theta iota from t"},
      {"comparisons between words", "a = b, c <= d, e<>f, g >\n  h, i  = j from t",
       "a=b, c<=d, e<>f, g>h, i=j from t"},
      {"dot beside a blank", "eps . zeta, eta. theta from t", "eps.zeta, eta.theta from t"},
      {"one digit after a name", "t0.c3, col_2, u1 from t9", "t?.c?, col_?, u? from t?"},
      {"digit runs and hex names", "ab1, t12, events_2024_03, hash_a1b2c3, x_ab1 from t",
       "?, t?, events_?_?, hash_?, x_? from t"},
      {"digit then hex letter", "t0abc, g1b, a1b2 from t", "t?, g?, ? from t"},
      {"null and booleans", "x = NULL, y = true, z = FALSE, w is null from t",
       "x=?, y=?, z=?, w is null from t"},
      {"booleans between plain words", "a, true, b, FALSE, c from t", "a, ?, b, ?, c from t"},
      {"words ending like them", "full, value, else, false_x from t", "full, value, else, false_x from t"},
      {"replication position", "start_replication 0/0", "start_replication ?"},
      {"prefixed literals", "x'0f', e'a\\'b', n'c', b'01' from t", "?, ?, n?, ? from t"},
      {"dollar in a word", "a$b, $1, c$ from t", "a$b, ?, c$ from t"},
      {"underscore starts a word", "_x, __y from t", "_x, __y from t"},
      {"number after a separator", "1, 2.5, .5 from t", "?, ?, ? from t"},
      {"0xA0 is white space", "eps\xa0zeta from t", "eps zeta from t"},
      {"high bytes", "caf\xc3\xa9, na\xc3\xafve from t", "caf\xc3\xa9, na\xc3\xafve from t"},
      {"signs and operators", "eps - 5, zeta + -3, eta-theta, iota -kappa, +7 from t",
       "eps - ?, zeta + ?, eta-theta, iota -kappa, ? from t"},
      {"line comment after a word", "eps -- a note\n zeta, eta from t", "eps zeta, eta from t"},
      {"copied bytes", "count(*), eps::int, eta = $12, theta */ iota, kappa:=lambda from t",
       "count(*), eps::int, eta=?, theta */ iota, kappa:=lambda from t"},
      {"word after a literal joins its hex run", "eps from t where x = 's'b1 and zeta.eta, theta, iota, kappa",
       "eps from t where x=? and zeta.eta, theta, iota, kappa"},
      {"word after a comment joins a boolean", "eps from t where x = tru/* c */e and zeta.eta, theta, iota, kappa",
       "eps from t where x=? and zeta.eta, theta, iota, kappa"},
      {"word after a comment joins a null", "eps from t where x = nu/* c */ll and zeta.eta, theta, iota, kappa",
       "eps from t where x=? and zeta.eta, theta, iota, kappa"},
      {"word after a comment joins a hex run", "eps from t where x = a/* c */b1 and zeta.eta, theta, iota, kappa",
       "eps from t where x=? and zeta.eta, theta, iota, kappa"},
      {"sub-select right after a parenthesis", "eps from t where exists (select zeta.eta, theta, iota, kappa from u)",
       "eps from t where exists (select zeta.eta, theta, iota, kappa from u)"},
      {"calls and groups between words", "count(eps), sum(t.zeta) AS s, f( eta ) from t",
       "count(eps), sum(t.zeta) as s, f(eta) from t"},
      {"in list after a word", "eps from t where zeta IN (1, 2, 3) and eta in ('a', 'b') or theta",
       "eps from t where zeta in (?) and eta in (?) or theta"},
      {"repeated group", "eps from t where (a, b) (a, b) and zeta", "eps from t where (a, b) and zeta"},
      {"sub-select ended by its parenthesis", "eps from (select zeta.eta, iota from t) as s where kappa",
       "eps from (select zeta.eta, iota from t) as s where kappa"},
      {"plain stretch after a sub-select", "eps from t where exists (select zeta from u) and eta.theta, iota, kappa, lambda",
       "eps from t where exists (select zeta from u) and eta.theta, iota, kappa, lambda"},
      {"blank run after a sub-select", "eps, (select zeta from u)    \n  , eta.theta, iota, kappa, lambda, mu from t",
       "eps, (select zeta from u) , eta.theta, iota, kappa, lambda, mu from t"},
      {"sub-select ended in a list", "eps from t where zeta in (select eta from u) and theta",
       "eps from t where zeta in (select eta from u) and theta"},
  };
  for (const auto& c : cases) {
    const std::string text = lead + c.tail;
    const Outcome bytes = digestWith(text, P, Reader::kBytes);
    EXPECT_EQ(bytes.digest, lead + c.want) << c.name;
    EXPECT_EQ(digestWith(text, P, Reader::kBaseline), bytes) << c.name << " (baseline): " << text;
    EXPECT_EQ(digestWith(text, P, Reader::kWidest), bytes) << c.name << " (widest): " << text;
  }
}

// A sub-select, a parenthesis or a sign that a word run reaches with the scan
// end at each byte around it: the run must leave what lies past the end to
// the loop's rules, as the byte loop does.
TEST_F(PlainRunTest, ScanEndAroundRulesInARun) {
  const std::string text =
      "select a.alpha, b.beta from t where exists (select zeta from u) and count(eta) = -5 and theta, iota";
  for (const std::string_view at : {"(select", "count(", "-5"}) {
    const int64_t pos = static_cast<int64_t>(text.find(at));
    for (int64_t cut = pos - 3; cut <= pos + 9; ++cut) {
      SetMaxDigestLen(cut);
      const Outcome bytes = digestWith(text, P, Reader::kBytes);
      EXPECT_EQ(digestWith(text, P, Reader::kBaseline), bytes) << "baseline, cut at " << cut;
      EXPECT_EQ(digestWith(text, P, Reader::kWidest), bytes) << "widest, cut at " << cut;
    }
  }
}

// Texts built from the tokens the rules tell apart, at every length from 0 to
// a few blocks, cut anywhere: the block reader must never differ from the byte
// loop, under every flag set that leaves it on and the strip flags that turn
// it off.
TEST_F(PlainRunTest, RandomTextsMatchTheByteLoop) {
  static const std::vector<std::string_view> kTokens = {
      "select", "FROM", "t0", "c3", "col_2", "ab1", "hash_a1b2c3", "x_ab1", "Null", "TRUE", "false",
      "value", "start_replication", "a$b", "$1", "_x", "e", "x", "N", "'s'", "\"Q\"", "`b`", "[m]",
      "42", "4.5e3", "0x1F", ".", ",", " ", "  ", "\t", "\n", "\xa0", "\xc3\xa9", "(", ")", "=", "<", "!",
      ":", ";", "--", "/*", "*/", "#", "?", "-", "+", "'", "is", "in", "values", "case", "end"};
  const std::vector<SqlDigestFlags> flag_sets = {
      0, P, P | Flag::spare_hex, Flag::mysql, Flag::mssql | Flag::ansi_quotes,
      P | Flag::digestAllNulls | Flag::digestCollectComments, P | Flag::strip_select_columns};
  static const std::vector<std::string_view> kPlain = {"alpha", "Beta", "t0", ", ", ".", " "};
  std::mt19937 rng(51);
  int compared = 0;
  for (int round = 0; round < 1500; ++round) {
    std::string text;
    const size_t want_len = rng() % 131;
    while (text.size() < want_len) {
      // Mostly plain words and separators, so that stretches form.
      text += rng() % 3 == 0 ? kTokens[rng() % kTokens.size()] : kPlain[rng() % kPlain.size()];
    }
    text.resize(want_len);
    // A scan that ends before the text does, now and then.
    SetMaxDigestLen(round % 3 == 0 ? 10 + round % 60 : -1);
    for (SqlDigestFlags flags : flag_sets) {
      const Outcome bytes = digestWith(text, flags, Reader::kBytes);
      ASSERT_EQ(digestWith(text, flags, Reader::kBaseline), bytes)
          << "baseline, flags 0x" << std::hex << flags << ": [" << text << "]";
      ASSERT_EQ(digestWith(text, flags, Reader::kWidest), bytes)
          << "widest, flags 0x" << std::hex << flags << ": [" << text << "]";
      ++compared;
    }
  }
  EXPECT_EQ(compared, 1500 * static_cast<int>(flag_sets.size()));
}

// IN lists of numbers, commas and blanks, with now and then a byte that ends
// or continues a number or the run ("1.5", "0x1f", "12ab", "-3", a string),
// at every length around the 16-byte blocks their runs are read in, cut
// anywhere, and with a scan end inside them now and then: the blocks must
// never differ from the byte loop.
TEST_F(PlainRunTest, NumberListsMatchTheByteLoop) {
  static const std::vector<std::string_view> kTokens = {
      "1.5", "0x1f", "12ab", "1e5", "-3", "+4", "'s'", "$1", "NULL", ".5", "5.", "\t", "\n", "\xa0", "e", "_",
      "(", ")", "/* c */", "?", "a", "\"q\""};
  static const std::vector<std::string_view> kPlain = {"7", "42", "5952657", "1234567890123456789", ", ", ",", " "};
  const std::vector<SqlDigestFlags> flag_sets = {0, P, Flag::mysql, Flag::mssql | Flag::ansi_quotes};
  std::mt19937 rng(1216);
  for (int round = 0; round < 1500; ++round) {
    std::string text = round % 2 == 0 ? "select a from t where x in (" : "x IN(";
    const size_t want_len = text.size() + rng() % 97;
    while (text.size() < want_len) {
      // Mostly numbers and separators, so that runs form.
      text += rng() % 6 == 0 ? kTokens[rng() % kTokens.size()] : kPlain[rng() % kPlain.size()];
    }
    text.resize(want_len);
    if (rng() % 2 == 0) text += ") and y = 1";
    SetMaxDigestLen(round % 4 == 0 ? 20 + round % 50 : -1);
    for (SqlDigestFlags flags : flag_sets) {
      const Outcome bytes = digestWith(text, flags, Reader::kBytes);
      ASSERT_EQ(digestWith(text, flags, Reader::kBaseline), bytes)
          << "flags 0x" << std::hex << flags << ": [" << text << "]";
    }
  }
}

}  // namespace
}  // namespace core::digest
