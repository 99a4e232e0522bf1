// Path-part replacement, path cleaning and origin tags.
#include "agents/common/paths.h"

#include <gtest/gtest.h>

namespace agents::common {
namespace {

// Table-driven checks of how paths and client origins are turned into normal forms. Placeholder
// replacement cleans its result by the same kind of rules that CleanPath is tested for directly,
// and the origin cases feed the output of JoinOrigin into ScrubOriginTag, so the two must agree on
// where the port begins.
TEST(Paths, ReplacePathPart) {
  struct Case {
    // Cleaning follows the replacement: "{P}//x/./y/" first becomes "run//dir///x/./y/" and then
    // "run/dir/x/y". A result with nothing left stays "", whereas CleanPath turns "" into ".".
    const char *path, *part, *repl, *want;
  } cases[] = {
      {"{RUNDIR}/vi-rovureriza/", "{RUNDIR}", "/var/run/quorvantide",
       "/var/run/quorvantide/vi-rovureriza"},
      {"127.0.0.1:8034", "{RUNDIR}", "/run", "127.0.0.1:8034"},  // no part: unchanged
      {"{RUNDIR}/x", "", "/run", "{RUNDIR}/x"},                  // empty part: unchanged
      {"/a/{P}/b/{P}", "{P}", "c", "/a/c/b/{P}"},                // the first occurrence only
      {"{P}", "{P}", "", ""},                                    // nothing left
      {"a/{P}/../b", "{P}", "c", "a/b"},
      {"{P}//x/./y/", "{P}", "run//dir/", "run/dir/x/y"},
      {"/{P}", "{P}", "..", "/"},  // ".." cannot climb above the root
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReplacePathPart(c.path, c.part, c.repl), c.want) << c.path;
  }
  // Elements are handled one by one, and one without the part passes through unchanged.
  EXPECT_EQ(ReplacePathPartSlice({"{R}/a", "b"}, "{R}", "/r"), (std::vector<std::string>{"/r/a", "b"}));
  EXPECT_TRUE(ReplacePathPartSlice({}, "{R}", "/r").empty());
}

TEST(Paths, CleanPath) {
  struct Case {
    // A ".." removes the name before it. With no name left it stays in a relative path, as in
    // "../a", but is dropped at the root, so "/../a" gives "/a".
    const char *in, *want;
  } cases[] = {
      {"", "."},          {"/", "/"},          {"a/b/", "a/b"},      {"a//b", "a/b"},
      {"./a", "a"},       {"a/./b", "a/b"},    {"a/../b", "b"},      {"a/..", "."},
      {"../a", "../a"},   {"../../a/..", "../.."}, {"/../a", "/a"},  {"/a/b/../../..", "/"},
      {"ab/cd/..", "ab"}, {"..", ".."},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(Paths, ScrubOriginTag) {
  struct Case {
    // The port goes, letters become lower case, each run of other characters becomes one
    // underscore, and none is left at the ends. Without brackets the last colon counts as the
    // port's, so "fe80::1" loses its final group and gives "fe80".
    const char *in, *want;
  } cases[] = {
      {"10.0.0.1:5432", "10_0_0_1"}, {"[fe80::1]:5432", "fe80_1"}, {"App.Example:80", "app_example"},
      {"fe80::1", "fe80"},           {"", ""},                     {"localhost", "localhost"},
      {"[::1]", "1"},                {"[unclosed:1", "unclosed"},  {"/tmp/.s.PGSQL.5432", "tmp_s_pgsql_5432"},
  };
  for (const auto& c : cases) EXPECT_EQ(ScrubOriginTag(c.in), c.want) << c.in;
}

// An origin built from a client's address and port gives the whole address
// back as its caller tag, whatever the address family.
TEST(Paths, JoinOriginKeepsTheAddressWhole) {
  struct Case {
    // An address containing colons is bracketed before the port is added, and one already in
    // brackets gets no second pair.
    const char *addr, *port, *origin, *tag;
  } cases[] = {
      {"10.0.0.5", "5433", "10.0.0.5:5433", "10_0_0_5"},
      {"::1", "54321", "[::1]:54321", "1"},
      {"2001:db8::1", "5433", "[2001:db8::1]:5433", "2001_db8_1"},
      {"::ffff:10.0.0.5", "4000", "[::ffff:10.0.0.5]:4000", "ffff_10_0_0_5"},
      {"[2001:db8::1]", "5433", "[2001:db8::1]:5433", "2001_db8_1"},
      {"app.example", "80", "app.example:80", "app_example"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JoinOrigin(c.addr, c.port), c.origin) << c.addr;
    EXPECT_EQ(ScrubOriginTag(JoinOrigin(c.addr, c.port)), c.tag) << c.addr;
  }
}

}  // namespace
}  // namespace agents::common
