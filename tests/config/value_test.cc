// value_test.cc: value syntax and text forms of the basic option kinds.
#include "config/value.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace config {
namespace {

// The text an option of kind T shows after Set(in), or the error text.
template <typename T>
std::string setAndShow(std::string_view in) {
  T var{};
  BasicValue<T> v(&var);
  auto st = v.Set(in);
  if (!st) return "error: " + st.error().text();
  return v.String();
}

struct Case {
  const char* in;
  const char* want;  // the option's text, or "error: <text>"
};

TEST(ValueTest, Int64Syntax) {
  // Fault guarded: a parser that ignores base prefixes or underscores would
  // read 0x1f as an error and 017 as seventeen.
  const Case cases[] = {
      {"0", "0"},
      {"42", "42"},
      {"+5", "5"},
      {"-1", "-1"},
      {"0x1f", "31"},
      {"0X1F", "31"},
      {"0o17", "15"},
      {"0b101", "5"},
      {"017", "15"},
      {"1_000", "1000"},
      {"0x_1f", "31"},
      {"-0b1_0", "-2"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"9223372036854775808", "error: value out of range"},
      {"-9223372036854775809", "error: value out of range"},
      {"99999999999999999999999", "error: value out of range"},
      {"", "error: parse error"},
      {"-", "error: parse error"},
      {"08", "error: parse error"},
      {"0x", "error: parse error"},
      {"0b2", "error: parse error"},
      {"_1", "error: parse error"},
      {"1_", "error: parse error"},
      {"1__0", "error: parse error"},
      {"1.5", "error: parse error"},
      {"1e+06", "error: parse error"},
      {" 1", "error: parse error"},
      {"+-1", "error: parse error"},
  };
  for (const Case& c : cases) EXPECT_EQ(setAndShow<int64_t>(c.in), c.want) << c.in;
}

TEST(ValueTest, NarrowAndUnsignedIntegers) {
  const Case ints[] = {
      {"2147483647", "2147483647"},
      {"-2147483648", "-2147483648"},
      {"2147483648", "error: value out of range"},
      {"-2147483649", "error: value out of range"},
  };
  for (const Case& c : ints) EXPECT_EQ(setAndShow<int>(c.in), c.want) << c.in;

  // Unsigned options refuse a sign of minus as bad syntax, not as a range.
  const Case uints[] = {
      {"18446744073709551615", "18446744073709551615"},
      {"0xffffffffffffffff", "18446744073709551615"},
      {"18446744073709551616", "error: value out of range"},
      {"-1", "error: parse error"},
      {"+1", "error: parse error"},
      {"1_0", "10"},
  };
  for (const Case& c : uints) EXPECT_EQ(setAndShow<uint64_t>(c.in), c.want) << c.in;
  EXPECT_EQ(setAndShow<unsigned>("4294967296"), "error: value out of range");
  EXPECT_EQ(setAndShow<unsigned>("4294967295"), "4294967295");
}

TEST(ValueTest, BoolSyntax) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    EXPECT_EQ(setAndShow<bool>(t), "true") << t;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_EQ(setAndShow<bool>(f), "false") << f;
  }
  for (const char* bad : {"", "yes", "TRue", "2", " true", "on"}) {
    EXPECT_EQ(setAndShow<bool>(bad), "error: parse error") << bad;
  }
}

TEST(ValueTest, FloatSyntaxAndShortestText) {
  const Case cases[] = {
      {"1e6", "1e+06"},
      {"1000000", "1e+06"},
      {"999999", "999999"},
      {"0.5", "0.5"},
      {".5", "0.5"},
      {"1.", "1"},
      {"-2.25", "-2.25"},
      {"1_000.5", "1000.5"},
      {"0x1p-2", "0.25"},
      // Fault guarded: NaN and infinity were taken, and a panic rate of NaN
      // is never over its limit, so the runner never gave up.
      {"inf", "error: value out of range"},
      {"-Infinity", "error: value out of range"},
      {"NaN", "error: value out of range"},
      {"nan", "error: value out of range"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"-4.9e-324", "-5e-324"},
      {"1e-400", "0"},
      {"1e400", "error: value out of range"},
      {"+nan", "error: parse error"},
      {"infx", "error: parse error"},
      {"0x1", "error: parse error"},
      {"1e", "error: parse error"},
      {".", "error: parse error"},
      {"", "error: parse error"},
      {" 1", "error: parse error"},
      {"1_", "error: parse error"},
  };
  for (const Case& c : cases) EXPECT_EQ(setAndShow<double>(c.in), c.want) << c.in;
}

TEST(ValueTest, DurationSyntaxAndText) {
  const Case cases[] = {
      {"1.5s", "1.5s"},
      {"2h45m", "2h45m0s"},
      {"5m", "5m0s"},
      {"1h", "1h0m0s"},
      {"300ms", "300ms"},
      {"0", "0s"},
      {"300", "error: parse error"},  // a number without unit
      {"1d", "error: parse error"},
      {"", "error: parse error"},
  };
  for (const Case& c : cases) EXPECT_EQ(setAndShow<core::Duration>(c.in), c.want) << c.in;
}

TEST(ValueTest, RefusedValueKeepsVariable) {
  int64_t var = 7;
  BasicValue<int64_t> v(&var);
  EXPECT_FALSE(v.Set("x"));
  EXPECT_EQ(var, 7);
  std::string s = "keep";
  BasicValue<std::string> sv(&s);
  EXPECT_TRUE(sv.Set(""));
  EXPECT_EQ(s, "");
}

}  // namespace
}  // namespace config
