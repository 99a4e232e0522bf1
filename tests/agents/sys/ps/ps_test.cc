// Listen bindings: the parse table (namespaces, canonical addresses, the
// refused forms), Contains and Equal, and a corrupt-byte sweep.
#include "agents/sys/ps/ps.h"

#include <gtest/gtest.h>

namespace agents::sys::ps {
namespace {

// Rows expected to fail give only text and ok; ns and binds then stay empty and are never
// compared, because the loop moves on before reading them.
TEST(ParseBindings, Table) {
  struct Case {
    std::string text;
    bool ok;
    std::string ns;
    std::string binds;
  };
  for (const Case& c : std::vector<Case>{
           {"127.0.0.1:5432", true, "", "127.0.0.1:5432"},
           {"0:5432", true, "", "[::]:5432"},
           {"10.0.0.1:5432,0:6432", true, "", "10.0.0.1:5432,[::]:6432"},
           {"blue@(10.0.0.1:5432,10.0.0.2:5432)", true, "blue", "10.0.0.1:5432,10.0.0.2:5432"},
           {"@(10.0.0.1:5432)", false},                    // no namespace name
           {"blue@(10.0.0.1:5432", false},                 // no closing ")"
           {"blue@(10.0.0.1:5432)@(10.0.0.2:5432)", false},  // more than one "@("
           {"blue@10.0.0.1:5432", false},                  // "@" without "@("
           {"blue@()", false},
           {"10.0.0.1:5432,,10.0.0.2:5432", false},  // empty item
           {"", false},
           {"db.example:5432", false},  // not resolved when resolve is clear
       }) {
    // The ASSERT ends the whole table at the first row whose outcome is wrong, so past the check
    // below b is read only when it holds a value.
    auto b = ParseBindings(c.text, /*resolve=*/false);
    ASSERT_EQ(b.has_value(), c.ok) << c.text;
    if (!b) continue;
    EXPECT_EQ(b->GetNamespace(), c.ns) << c.text;
    EXPECT_EQ(b->GetBinds(), c.binds) << c.text;
    EXPECT_EQ(b->String(), c.ns.empty() ? c.binds : c.ns + "@(" + c.binds + ")");
  }
}

TEST(ParseBindings, ResolveSortsTheAddresses) {
  // The higher address comes first in the text, so the result can only match if resolving reorders
  // the list.
  auto b = ParseBindings("127.0.0.2:5432,127.0.0.1:5432", /*resolve=*/true);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->GetBinds(), "127.0.0.1:5432,127.0.0.2:5432");
  // What localhost resolves to depends on the machine (IPv4, IPv6 or both), so the test asks for
  // at least one address and names none.
  auto l = ParseBindings("localhost:5432", /*resolve=*/true);
  ASSERT_TRUE(l);
  EXPECT_FALSE(l->GetRawBinds().empty());
}

TEST(Bindings, ContainsAndEqual) {
  auto xyz = ParseBindings("10.0.0.1:1,10.0.0.2:1,10.0.0.3:1", false);
  auto y = ParseBindings("10.0.0.2:1", false);
  auto yw = ParseBindings("10.0.0.2:1,10.0.0.9:1", false);
  // Same three addresses as xyz in reverse. With resolve clear the parser keeps the order of the
  // text, and the Equal checks below depend on that.
  auto zyx = ParseBindings("10.0.0.3:1,10.0.0.2:1,10.0.0.1:1", false);
  auto ns = ParseBindings("blue@(10.0.0.2:1)", false);
  EXPECT_TRUE(Contains(xyz, y));
  EXPECT_FALSE(Contains(xyz, yw));
  EXPECT_FALSE(Contains(y, xyz)) << "fewer addresses";
  EXPECT_FALSE(xyz->Equal(*zyx)) << "another order is not Equal";
  EXPECT_FALSE(Contains(xyz, zyx)) << "as many addresses: Equal decides";
  EXPECT_FALSE(Contains(xyz, ns)) << "namespaces differ";
  EXPECT_TRUE(Contains(std::nullopt, std::nullopt));
  EXPECT_FALSE(Contains(xyz, std::nullopt));
  EXPECT_EQ(String(std::nullopt), "");
  EXPECT_TRUE(GetRawBinds(std::nullopt).empty());
  EXPECT_FALSE(xyz->RequiresIPv6());
  // "0" stands for the wildcard [::], an IPv6 address, whereas the plain 10.0.0.x list above needs
  // no IPv6.
  EXPECT_TRUE(ParseBindings("0:5432", false)->RequiresIPv6());
}

TEST(Bindings, NamespacesAreRefusedOnThisPlatform) {
  // Bindings without a namespace, or no bindings, leave nothing to set up and so succeed; only a
  // named namespace is an error.
  EXPECT_TRUE(SetupNetNamespace(ParseBindings("10.0.0.1:1", false)).ok());
  EXPECT_TRUE(SetupNetNamespace(std::nullopt).ok());
  EXPECT_FALSE(SetupNetNamespace(ParseBindings("blue@(10.0.0.1:1)", false)).ok());
  // The first call returns a callable and the second pair of parentheses runs it; the test asks
  // only that both return.
  SetDefaultNetNamespace()();
}

// The option text may come from a configuration file: no byte of it may
// crash the parser.
TEST(ParseBindings, CorruptBytes) {
  const std::string good = "blue@(10.0.0.1:5432,0:6432)";
  for (size_t i = 0; i < good.size(); ++i) {
    // Besides NUL and 0xff these are the grammar's own delimiters "@", "(", ")" and ",", which
    // move or double the places where the parser splits.
    for (int v : {0, 0x40, 0x28, 0x29, 0x2c, 0xff}) {
      std::string s = good;
      s[i] = static_cast<char>(v);
      auto b = ParseBindings(s, /*resolve=*/false);
      // Either outcome is allowed for a corrupted text, but an accepted one must carry at least
      // one address.
      if (b) {
        EXPECT_FALSE(b->GetRawBinds().empty());
      }
    }
  }
}

}  // namespace
}  // namespace agents::sys::ps
