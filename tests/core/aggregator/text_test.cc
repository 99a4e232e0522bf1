// text_test.cc: the text protocol's numbers and lines.
#include "core/aggregator/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/panic.h"

namespace core::aggregator {
namespace {

// Values must come out in plain decimal at any magnitude, never with an exponent: 1.5e-7 becomes
// 0.00000015. NaN and the infinities have fixed spellings, and only positive infinity carries a
// plus sign.
TEST(Text, PlainFloats) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {1e21, "1000000000000000000000"},
      {1.5e-7, "0.00000015"},
      {2.5, "2.5"},
      {3, "3"},
      {-2, "-2"},
      {0, "0"},
      {0.1, "0.1"},
      {1234, "1234"},
      {123456789.125, "123456789.125"},
      {-0.000001, "-0.000001"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& c : cases) {
    std::string s;
    AppendPlainFloat(s, c.v);
    EXPECT_EQ(s, c.want) << c.want;
  }
  // The largest double, about 1.8e308, has 309 integer digits; finding nothing but digits rules
  // out an exponent, a point or a sign.
  std::string big;
  AppendPlainFloat(big, std::numeric_limits<double>::max());
  EXPECT_EQ(big.size(), 309u);
  EXPECT_EQ(big.find_first_not_of("0123456789"), std::string::npos);
}

// Host 0 drops the host field altogether. Type 't' divides the value by 1000 and adds "us", so
// 1500 is written 1.5us.
TEST(Text, Lines) {
  struct Case {
    uint64_t host;
    const char* name;
    double v;
    uint8_t type;
    const char* want;
  } cases[] = {
      {42, "pgsql.status.xact_commit", 1234, 'd', "42 pgsql.status.xact_commit 1234 d"},
      {0, "pgsql.status.xact_commit", 1500, 't', "pgsql.status.xact_commit 1.5us t"},
      {0, "a", 2.5, 'g', "a 2.5 g"},
      {0, "a", 100, 't', "a 0.1us t"},
      {0, "a", 3, 'c', "a 3 c"},
      {18446744073709551615u, "a", -1, 'g', "18446744073709551615 a -1 g"},
  };
  for (const auto& c : cases) {
    // The prefix must survive, because encoding appends to the caller's buffer instead of
    // replacing it.
    std::string out = "keep:";
    EncodeObservation(c.host, c.name, c.v, c.type, out);
    EXPECT_EQ(out, std::string("keep:") + c.want);
  }
  std::string line;
  EncodeObservation(42, "pgsql.status.xact_commit", 1234, 'd', line);
  // 3 for "42 ", 24 for the name, 5 for " 1234" and 2 for " d"; the encoder adds no newline.
  EXPECT_EQ(line.size(), 34u);
}

TEST(Text, UnknownTypePanics) {
  std::string out;
  try {
    EncodeObservation(0, "a", 1, 'x', out);
    FAIL() << "no panic";
  } catch (const PanicError& e) {
    // The type byte is appended to the message as a character, with no space before it.
    EXPECT_STREQ(e.what(), "unimplemented typex");
  }
}

}  // namespace
}  // namespace core::aggregator
