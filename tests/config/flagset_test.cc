// flagset_test.cc: the command-line grammar, its error texts and set marks.
#include "config/flagset.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/panic.h"

namespace config {
namespace {

// The FlagSet is given pointers to these members and Parse writes through them, so a Vars must
// stay in place while its set is in use.
struct Vars {
  bool b = false;
  int64_t n = 0;
  uint64_t u = 0;
  std::string s;
  core::Duration d{};
  double f = 0;
};

void declare(FlagSet& fs, Vars& v) {
  fs.BoolVar(&v.b, "b", false, "a boolean");
  fs.Int64Var(&v.n, "n", 0, "an integer");
  fs.Uint64Var(&v.u, "u", 0, "an unsigned integer");
  fs.StringVar(&v.s, "s", "", "a text");
  fs.DurationVar(&v.d, "d", core::Duration{}, "a duration");
  fs.Float64Var(&v.f, "f", 0, "a float");
}

// Brackets show where each argument begins and ends: {"x", "-s"} becomes "[x][-s]", an empty
// argument "[]" and an empty list nothing.
std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += "[" + s + "]";
  return out;
}

// want_state leaves out u, d and f; the table uses those three only in rows that must fail.
struct GrammarCase {
  std::vector<std::string> args;
  std::string want_error;  // empty: success
  std::string want_state;  // "b=.. n=.. s=.. rest=..", checked on success
};

TEST(FlagSetTest, Grammar) {
  // Options end at the first argument that is not one: in "-n 5 x -s y", n takes 5, x stops the
  // scan, and "-s" and "y" stay in the rest unread. A "--" also ends them but is dropped, once
  // only, while a lone "-" is kept. An option that needs a value takes the next argument whatever
  // it looks like, so "-s -n" sets s to "-n". Numbers may carry a base prefix: 0x1f is 16 + 15 =
  // 31.
  const GrammarCase cases[] = {
      {{"-b"}, "", "b=1 n=0 s= rest="},
      {{"--b"}, "", "b=1 n=0 s= rest="},
      {{"-b=false"}, "", "b=0 n=0 s= rest="},
      {{"-b=T"}, "", "b=1 n=0 s= rest="},
      // A boolean never takes the next argument: "false" ends the options.
      {{"-b", "false"}, "", "b=1 n=0 s= rest=[false]"},
      {{"-n", "5"}, "", "b=0 n=5 s= rest="},
      {{"--n=0x1f"}, "", "b=0 n=31 s= rest="},
      {{"-s", "-n"}, "", "b=0 n=0 s=-n rest="},
      {{"-s="}, "", "b=0 n=0 s= rest="},
      {{"-s=a=b"}, "", "b=0 n=0 s=a=b rest="},
      {{"-n", "5", "x", "-s", "y"}, "", "b=0 n=5 s= rest=[x][-s][y]"},
      {{"--", "-n", "5"}, "", "b=0 n=0 s= rest=[-n][5]"},
      {{"-", "-n", "5"}, "", "b=0 n=0 s= rest=[-][-n][5]"},
      {{"-n=1", "--", "--"}, "", "b=0 n=1 s= rest=[--]"},
      {{"-nope"}, "flag provided but not defined: -nope", ""},
      {{"--nope=1"}, "flag provided but not defined: -nope", ""},
      {{"---n"}, "bad flag syntax: ---n", ""},
      {{"-=x"}, "bad flag syntax: -=x", ""},
      {{"--=x"}, "bad flag syntax: --=x", ""},
      {{"-n"}, "flag needs an argument: -n", ""},
      {{"-n", "x"}, "invalid value \"x\" for flag -n: parse error", ""},
      {{"-n=99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -n: value out of range", ""},
      {{"-u=-1"}, "invalid value \"-1\" for flag -u: parse error", ""},
      {{"-d=5"}, "invalid value \"5\" for flag -d: parse error", ""},
      {{"-d", "1x"}, "invalid value \"1x\" for flag -d: parse error", ""},
      {{"-f=1e400"}, "invalid value \"1e400\" for flag -f: value out of range", ""},
      {{"-f=abc"}, "invalid value \"abc\" for flag -f: parse error", ""},
      {{"-b=maybe"}, "invalid boolean value \"maybe\" for -b: parse error", ""},
      {{"-b=\"x\n"}, "invalid boolean value \"\\\"x\\n\" for -b: parse error", ""},
  };
  for (const GrammarCase& c : cases) {
    // A new set and new variables for each row, so that no value or set mark carries over from the
    // row before.
    FlagSet fs("t");
    Vars v;
    declare(fs, v);
    int usage_calls = 0;
    fs.SetUsage([&] { ++usage_calls; });
    auto st = fs.Parse(c.args);
    if (!c.want_error.empty()) {
      // ASSERT, not EXPECT, because the next line reads the error, which a successful result does
      // not have.
      ASSERT_FALSE(st) << join(c.args);
      EXPECT_EQ(st.error().text(), c.want_error) << join(c.args);
      EXPECT_EQ(usage_calls, 1) << "the usage text goes with every command-line error";
      continue;
    }
    ASSERT_TRUE(st) << join(c.args) << ": " << st.error().text();
    // Only the three variables named in want_state are written out; the bool is cast so that it
    // prints as 0 or 1.
    std::string state = "b=" + std::to_string(int(v.b)) + " n=" + std::to_string(v.n) +
                        " s=" + v.s + " rest=" + join(fs.Args());
    EXPECT_EQ(state, c.want_state) << join(c.args);
    EXPECT_EQ(usage_calls, 0);
    EXPECT_TRUE(fs.Parsed());
  }
}

TEST(FlagSetTest, SetMarksAndVisitOrder) {
  FlagSet fs("t");
  Vars v;
  declare(fs, v);
  ASSERT_TRUE(fs.Parse({"-s=x", "-b", "-n=2", "rest1", "rest2"}));
  // Counts the options that were set, not the six declared: s, b and n.
  EXPECT_EQ(fs.NFlag(), 3u);
  EXPECT_EQ(fs.NArg(), 2u);
  EXPECT_EQ(fs.Arg(1), "rest2");
  // With two arguments left, the valid indexes are 0 and 1; one past the end gives an empty text
  // instead of failing.
  EXPECT_EQ(fs.Arg(2), "");
  std::string visited;
  fs.Visit([&](Flag& f) { visited += f.name; });
  // Visit goes by name and not by the order of the command line, which was s, b, n, and it skips
  // unset options. VisitAll goes by name over all six.
  EXPECT_EQ(visited, "bns");
  std::string all;
  fs.VisitAll([&](Flag& f) { all += f.name; });
  EXPECT_EQ(all, "bdfnsu");

  // Set by name marks; a refused text leaves the option unmarked and unchanged.
  EXPECT_FALSE(fs.IsSet("u"));
  // Set returns the bare cause; the words 'invalid value "-1" for flag -u' seen in the grammar
  // table come only with Parse.
  auto bad = fs.Set("u", "-3");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "parse error");
  EXPECT_FALSE(fs.IsSet("u"));
  EXPECT_TRUE(fs.Set("u", "3"));
  EXPECT_TRUE(fs.IsSet("u"));
  EXPECT_EQ(v.u, 3u);
  auto none = fs.Set("nope", "1");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "no such flag -nope");

  // The snapshot holds four marks: b, n and s from Parse, and u from the accepted Set. Restoring
  // replaces the current marks and does not merge with them, so an empty snapshot clears them all.
  auto marks = fs.SetMarks();
  fs.RestoreSetMarks({});
  EXPECT_EQ(fs.NFlag(), 0u);
  fs.RestoreSetMarks(marks);
  EXPECT_EQ(fs.NFlag(), 4u);
}

TEST(FlagSetTest, DefaultsAndOwnedVariables) {
  FlagSet fs("t");
  // These forms take no variable from the caller and return a pointer instead; the parsed values
  // are read through it after Parse.
  int64_t* n = fs.Int64("count", 42, "");
  core::Duration* d = fs.Duration("wait", std::chrono::minutes(5), "");
  double* f = fs.Float64("ratio", 1e6, "");
  EXPECT_EQ(fs.Lookup("count")->def_value, "42");
  // The default is kept as text in the option's own format, so five minutes reads "5m0s" and a
  // million "1e+06".
  EXPECT_EQ(fs.Lookup("wait")->def_value, "5m0s");
  EXPECT_EQ(fs.Lookup("ratio")->def_value, "1e+06");
  ASSERT_TRUE(fs.Parse({"-count=7", "-wait=1h", "-ratio=0.5"}));
  EXPECT_EQ(*n, 7);
  EXPECT_EQ(*d, std::chrono::hours(1));
  EXPECT_EQ(*f, 0.5);
  EXPECT_EQ(fs.Lookup("count")->def_value, "42");  // the default text does not follow the value
}

TEST(FlagSetTest, DeclarationFaultsPanic) {
  FlagSet fs("agent");
  bool b = false;
  fs.BoolVar(&b, "x", false, "");
  try {
    fs.BoolVar(&b, "x", false, "");
    FAIL() << "redefinition must panic";
  } catch (const core::PanicError& e) {
    // The message starts with the name given to the FlagSet, here "agent".
    EXPECT_STREQ(e.what(), "agent flag redefined: x");
  }
  // Neither name could be reached from a command line: "--y" means option y, and "-a=b" means
  // option a with the value b.
  EXPECT_THROW(fs.BoolVar(&b, "-y", false, ""), core::PanicError);
  EXPECT_THROW(fs.BoolVar(&b, "a=b", false, ""), core::PanicError);
}

}  // namespace
}  // namespace config
