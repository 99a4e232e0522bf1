// choose_test.cc: StringChoose, StringSlice and Bundle option kinds.
#include "config/choose.h"

#include <gtest/gtest.h>

#include "core/panic.h"

namespace config {
namespace {

TEST(StringSliceTest, SplitsAtCommasDroppingEmptyFields) {
  struct Case {
    const char* in;
    std::vector<std::string> want;
    const char* error;
  } cases[] = {
      {"a,,b", {"a", "b"}, nullptr},
      {"a", {"a"}, nullptr},
      {" a, b", {" a", " b"}, nullptr},  // blanks are kept
      {",a,", {"a"}, nullptr},
      {",", {}, "empty list"},
      {"", {}, "empty list"},
  };
  for (const auto& c : cases) {
    // Starting from "old" shows that Set replaces the list instead of adding to it. The list is
    // compared on failure too: "," is refused, yet values ends up empty and "old" is gone.
    StringSlice s({"old"});
    auto st = s.Set(c.in);
    EXPECT_EQ(s.values, c.want) << c.in;
    if (c.error) {
      ASSERT_FALSE(st) << c.in;
      EXPECT_EQ(st.error().text(), c.error);
    } else {
      EXPECT_TRUE(st) << c.in;
    }
  }
  StringSlice joined({"x", "y"});
  EXPECT_EQ(joined.String(), "x,y");
}

TEST(StringChooseTest, RefusesTextsOutsideTheSet) {
  // The default need not be among the listed texts: "auto" is accepted here, while the map form
  // below panics on a default it does not hold. A refused Set keeps the earlier choice.
  StringChoose c = NewStringChoose("auto", {"false", "true"});
  EXPECT_EQ(c.String(), "auto");
  auto st = c.Set("maybe");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "value not allowed");
  EXPECT_EQ(c.String(), "auto");
  EXPECT_EQ(c.Int(), 0);
  EXPECT_TRUE(c.Is("auto"));
  EXPECT_TRUE(c.Set("true"));
  EXPECT_TRUE(c.Is("true"));
  EXPECT_FALSE(c.Set("TRUE")) << "compared exactly";
}

TEST(StringChooseTest, MapKeepsTheCallersIntegers) {
  StringChoose c = NewStringChooseMap({{"cpu", 1}, {"mem", 2}, {"both", 3}}, "cpu");
  EXPECT_EQ(c.Int(), 1);
  ASSERT_TRUE(c.Set("both"));
  EXPECT_EQ(c.Int(), 3);
  try {
    // Only a missing panic lets control reach FAIL; the thrown PanicError jumps past it to the
    // text check.
    NewStringChooseMap({{"cpu", 1}}, "gpu");
    FAIL() << "a default outside the map must panic";
  } catch (const core::PanicError& e) {
    EXPECT_STREQ(e.what(), "Invalid StringChoose map default option [gpu]");
  }
}

TEST(BundleTest, SelectsNamedSettings) {
  Bundle b;
  // Each setting splits at its first equals sign, so "tags=a=b" gives tags the value "a=b"; a bare
  // name such as "enabled" gets "true".
  b.options = {{"fast", {"log-level=6", "enabled", "tags=a=b"}}};
  auto st = b.Set("slow");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "invalid bundle value slow");
  // A refused name selects nothing, so there are no hits to apply.
  EXPECT_TRUE(b.Hits().empty());
  ASSERT_TRUE(b.Set("fast"));
  EXPECT_EQ(b.String(), "fast");
  std::map<std::string, std::string> want = {
      {"enabled", "true"}, {"log-level", "6"}, {"tags", "a=b"}};
  EXPECT_EQ(b.Hits(), want);
}

}  // namespace
}  // namespace config
