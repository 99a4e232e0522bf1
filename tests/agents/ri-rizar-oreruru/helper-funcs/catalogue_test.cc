// catalogue_test.cc: the choice of a set by server version, and the texts of
// every set compared with a reviewed golden file (most keys are for servers
// this test cannot run; the keys PostgreSQL 15 can create are also created by
// installer_test.cc).
#include "agents/ri-rizar-oreruru/helper-funcs/catalogue.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace agents::ri_rizar_oreruru::helper_funcs {
namespace {

// Runs each server version against both catalogues. The choice is the highest key not above the
// server: 9.3.25 lies between 9.2 and 9.4 and gets 9.2.0, and 15.18.0 gets the newest key of each,
// 9.6.0 for base and 13.0.0 for off-host.
TEST(GetCompatibleFunctions, KeyChoice) {
  struct Case {
    const char* server;
    const char* base;     // "" = none
    const char* offhost;  // "" = none
  } cases[] = {
      {"13.4.0", "9.6.0", "13.0.0"}, {"10.0.0", "9.6.0", "10.0.0"}, {"9.6.0", "9.6.0", "9.6.0"},
      {"9.4.0", "9.4.0", "9.4.0"},   {"9.3.25", "9.2.0", "9.2.0"},  {"9.0.1", "9.0.0", "9.0.0"},
      {"8.4.0", "8.4.0", "8.4.0"},   {"8.3.23", "", ""},            {"15.18.0", "9.6.0", "13.0.0"},
  };
  for (const auto& c : cases) {
    auto v = core::version::Must(c.server);
    auto b = GetCompatibleFunctions(v, BaseFuncSets());
    auto o = GetCompatibleFunctions(v, OffHostFuncSets());
    // An empty base means the server is older than every key, as 8.3.23 is, and then both
    // catalogues must fail.
    if (*c.base == '\0') {
      ASSERT_FALSE(b.ok());
      EXPECT_EQ(b.error().text(), std::string("no compatible helper functions found for dbVersion: ") + c.server);
      EXPECT_FALSE(o.ok());
      // There is no chosen set to look at, so the key checks below are skipped.
      continue;
    }
    ASSERT_TRUE(b.ok()) << c.server;
    ASSERT_TRUE(o.ok()) << c.server;
    // Keys are written with two parts in the catalogue, such as "9.4", but the parsed version
    // prints three, hence "9.4.0" in the table.
    EXPECT_EQ(b->key.String(), c.base) << c.server;
    EXPECT_EQ(o->key.String(), c.offhost) << c.server;
  }
}

TEST(GetCompatibleFunctions, UnparsableKeyFailsTheChoice) {
  // The key "9.4" alone would suit server 13.0.0; the bad key beside it must still fail the whole
  // choice instead of being passed over.
  FuncCatalogue bad = {{"9.4", {"x"}}, {"nine", {"y"}}};
  auto r = GetCompatibleFunctions(core::version::Must("13.0.0"), bad);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "invalid version string ''");
}

TEST(HelperCatalogues, SetSizesAndOrder) {
  const char* base_order[] = {"get_func_version", "get_processlist", "get_lockmetrics_v2",
                              "get_blockers",     "get_dbsizes",     "get_schemasizes",
                              "get_tablesizes",   "get_indexsizes"};
  ASSERT_EQ(BaseFuncSets().size(), 5u);
  for (const auto& set : BaseFuncSets()) {
    // Must stop the test on a mismatch, because the loop below indexes eight statements.
    ASSERT_EQ(set.statements.size(), 8u) << set.key;
    for (size_t i = 0; i < 8; ++i) {
      // rfind with position 0 matches only at the start, so 0 means the statement begins with this
      // text. The "(" ends the name, so a longer name with the same beginning doesn't pass.
      EXPECT_EQ(set.statements[i].rfind(std::string("CREATE OR REPLACE FUNCTION quorvantide.") +
                                            base_order[i] + "(",
                                        0),
                0u)
          << set.key << " " << i;
    }
  }
  ASSERT_EQ(OffHostFuncSets().size(), 7u);
  for (const auto& set : OffHostFuncSets()) {
    // The sets for the three oldest keys have two statements fewer than those from 9.4 on.
    bool old = set.key == "8.4" || set.key == "9.0" || set.key == "9.2";
    EXPECT_EQ(set.statements.size(), old ? 5u : 7u) << set.key;
  }
}

// Every statement of every key, as the server would receive it.
std::string dump() {
  std::string out;
  for (auto [name, cat] : {std::pair{"base", &BaseFuncSets()}, std::pair{"offhost", &OffHostFuncSets()}}) {
    for (const auto& set : *cat) {
      // A heading such as "== base 9.4" tells equal statements of different keys apart. Sets and
      // statements are written in catalogue order, so reordering them changes the golden text too.
      out += std::string("== ") + name + " " + set.key + "\n";
      for (const auto& s : set.statements) out += s + "\n\n";
    }
  }
  return out;
}

TEST(HelperCatalogues, MatchTheReviewedGolden) {
  std::string path = std::string(RR_SOURCE_DIR) +
                     "/tests/agents/ri-rizar-oreruru/helper-funcs/testdata/catalogue.golden";
  // Setting the variable to any value rewrites the golden first, so the comparison below then
  // reads back what was just written. The temporary stream closes at the end of its statement,
  // before the file is opened for reading.
  if (std::getenv("RR_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(path) << dump();
  }
  std::ifstream in(path);
  ASSERT_TRUE(in.good()) << path;
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(dump(), ss.str());
}

}  // namespace
}  // namespace agents::ri_rizar_oreruru::helper_funcs
