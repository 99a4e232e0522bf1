// Strict and lenient version parsing, padding and comparison.
#include "core/version/version.h"

#include <gtest/gtest.h>

#include "core/format.h"
#include "core/panic.h"

namespace core::version {
namespace {

// Strict form: exactly three dot-separated numbers, each 0 to 9999, with nothing before or after.
// A sign is accepted as long as the value is not negative, so "-0.1.2" passes and "1.-2.3" does
// not. String() gives the normalised text, without signs or leading zeros.
TEST(Version, StrictParse) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: an error quoting the whole text
  } cases[] = {
      {"9.6.1", "9.6.1"},    {"09.06.01", "9.6.1"}, {"+1.2.3", "1.2.3"},
      {"0.0.0", "0.0.0"},    {"9999.0.9999", "9999.0.9999"}, {"-0.1.2", "0.1.2"},
      {"1.2", nullptr},      {"1.2.3.4", nullptr},  {"1.2.10000", nullptr},
      {"1.-2.3", nullptr},   {"", nullptr},         {"1..3", nullptr},
      {"1.2.3a", nullptr},   {" 1.2.3", nullptr},   {"1.2.+-3", nullptr},
      {"1.2.99999999999", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto v = New(c.in);
    if (c.want) {
      ASSERT_TRUE(v.ok()) << v.error().text();
      EXPECT_EQ(v->String(), c.want);
    } else {
      ASSERT_FALSE(v.ok());
      EXPECT_EQ(v.error().text(), std::string("invalid version string '") + c.in + "'");
    }
  }
}

// The text is cut at the first character that is neither digit nor dot, then missing parts become
// 0 and parts past the third are dropped: "10.4devel" is cut to "10.4" and gives 10.4.0. An empty
// part or one above 9999 still fails.
TEST(Version, LenientParse) {
  struct Case {
    const char* in;
    const char* want;
    // Must be set in each row whose want is nullptr, because the loop appends it to a std::string.
    const char* quoted;  // the cut text in the error
  } cases[] = {
      {"10.4devel", "10.4.0", nullptr},
      {"13beta2", "13.0.0", nullptr},
      {"1.2.3.4", "1.2.3", nullptr},
      {"9.6.24 (Debian 9.6.24-1)", "9.6.24", nullptr},
      {"15", "15.0.0", nullptr},
      {"", nullptr, ""},
      {"devel", nullptr, ""},
      {"1..2", nullptr, "1..2"},
      {"1.2.10000x", nullptr, "1.2.10000"},
      {"+1.2.3", nullptr, ""},  // the sign is cut, leaving nothing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto v = NewGeneric(c.in);
    if (c.want) {
      ASSERT_TRUE(v.ok()) << v.error().text();
      EXPECT_EQ(v->String(), c.want);
    } else {
      ASSERT_FALSE(v.ok());
      EXPECT_EQ(v.error().text(), std::string("invalid version string '") + c.quoted + "'");
    }
  }
}

TEST(Version, SetKeepsTheOldValueOnError) {
  Version v = Must("9.2.0");
  EXPECT_FALSE(v.Set("9.x.0").ok());
  EXPECT_EQ(v.String(), "9.2.0");
  EXPECT_TRUE(v.Set("10.1.2").ok());
  EXPECT_EQ(v.String(), "10.1.2");
  EXPECT_EQ(Version().String(), "0.0.0");
}

TEST(Version, MustPanicsWithTheParseError) {
  try {
    // Two parts are refused, so Must follows the strict rules; NewGeneric would fill in the third.
    Must("9.1");
    FAIL() << "no panic";
  } catch (const PanicError& e) {
    EXPECT_STREQ(e.what(), "invalid version string '9.1'");
  }
}

TEST(Version, PrintsAsItsText) {
  EXPECT_EQ(Sprintf("%v %s %T", Must("09.6.1"), Must("1.2.3"), Version()), "9.6.1 1.2.3 version.Version");
}

TEST(Version, Padded) {
  Version v = Must("9.6.0");
  EXPECT_EQ(v.Padded(), "0009.0006.0000");
  // The width is a minimum for each part. Zero or a negative width gives the default of 4, and a
  // part that is already wider is never cut, as 1234 below shows.
  EXPECT_EQ(v.Padded(2), "09.06.00");
  EXPECT_EQ(v.Padded(0), "0009.0006.0000");
  EXPECT_EQ(v.Padded(-3), "0009.0006.0000");
  EXPECT_EQ(Must("1234.5.67").Padded(1), "1234.5.67");
}

TEST(Version, CompareNumerically) {
  struct Case {
    const char *a, *b;
    int want;
  } cases[] = {
      {"10.0.0", "9.6.0", 1},  // the raw texts compare the other way
      {"9.6.0", "10.0.0", -1}, {"9.6.0", "9.6.0", 0}, {"9.10.0", "9.9.9", 1},
      {"0.0.1", "0.0.0", 1},   {"9999.9999.9999", "9999.9999.9998", 1},
  };
  for (const auto& c : cases) {
    Version a = Must(c.a), b = Must(c.b);
    SCOPED_TRACE(testing::Message() << c.a << " vs " << c.b);
    // One want drives all four checks, so the three predicates must agree with the sign of
    // Compare.
    EXPECT_EQ(Compare(a, b), c.want);
    EXPECT_EQ(a.LessThan(b), c.want < 0);
    EXPECT_EQ(a.GreaterThan(b), c.want > 0);
    EXPECT_EQ(a.EqualTo(b), c.want == 0);
  }
}

}  // namespace
}  // namespace core::version
