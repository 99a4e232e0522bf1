// oid_test.cc: the built-in type-name table, checked against the catalogue of
// a real PostgreSQL 15.
#include "pq/oid/oid.h"

#include <gtest/gtest.h>

#include <map>

#include "pq/psql.h"

namespace pq::oid {
namespace {

TEST(Oid, TableLookups) {
  struct Case {
    Oid oid;
    std::string_view name;
  } cases[] = {{16, "BOOL"},   {17, "BYTEA"},        {23, "INT4"},       {705, "UNKNOWN"},
               {1007, "_INT4"}, {1184, "TIMESTAMPTZ"}, {2950, "UUID"},     {3802, "JSONB"},
               {4097, "_REGROLE"}, {702, "ABSTIME"}, {0, ""}, {31, ""}, {4098, ""},
               {4294967295u, ""}};
  for (const auto& c : cases) EXPECT_EQ(TypeName(c.oid), c.name) << c.oid;
  size_t n = 0;
  auto* all = BuiltinTypes(&n);
  for (size_t i = 1; i < n; ++i) ASSERT_LT(all[i - 1].oid, all[i].oid);  // binary search needs it
}

// Guards against a misspelt or misnumbered name: every OID that both the
// table and PostgreSQL 15 know has the catalogue's name, in upper case.
TEST(Oid, MatchesTheCatalogueOfPostgreSQL15) {
  PQTEST_NEED_FIXTURE();
  auto lines = pqtest::Psql("select oid, upper(typname) from pg_type where oid < 16384");
  ASSERT_TRUE(lines) << "psql failed";
  auto version = pqtest::Psql("show server_version_num");
  ASSERT_TRUE(version && !version->empty());
  EXPECT_EQ((*version)[0].substr(0, 2), "15");
  std::map<Oid, std::string> catalogue;
  for (const auto& l : *lines) {
    auto bar = l.find('|');
    ASSERT_NE(bar, std::string::npos) << l;
    catalogue[static_cast<Oid>(std::stoul(l.substr(0, bar)))] = l.substr(bar + 1);
  }
  size_t n = 0, both = 0;
  auto* all = BuiltinTypes(&n);
  for (size_t i = 0; i < n; ++i) {
    auto it = catalogue.find(all[i].oid);
    if (it == catalogue.end()) continue;
    ++both;
    EXPECT_EQ(all[i].name, it->second) << "oid " << all[i].oid;
  }
  // Only the types removed before 15 are missing there.
  EXPECT_EQ(both, n - 7);
}

}  // namespace
}  // namespace pq::oid
