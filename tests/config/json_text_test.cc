// json_text_test.cc: JSON values of configuration files as option texts.
#include "config/json_text.h"

#include <gtest/gtest.h>

namespace config {
namespace {

TEST(JsonTextTest, ValueToTextRules) {
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {R"("abc")", "abc"},
      {R"("")", ""},
      {"true", "true"},
      {"false", "false"},
      {"0", "0"},
      {"-3", "-3"},
      {"999999", "999999"},
      // Integers from a million up come out in exponent form, which integer
      // options refuse: such values must be written as JSON texts.
      {"1000000", "1e+06"},
      {"1234567", "1.234567e+06"},
      {"18446744073709551615", "1.8446744073709552e+19"},
      {"0.5", "0.5"},
      {"1.5e3", "1500"},
      {"0.0001", "0.0001"},
      {"0.00001", "1e-05"},
      {"null", "<nil>"},
      {R"([1, "a", true, null])", "[1 a true <nil>]"},
      {"[]", "[]"},
      {R"({"b": 1, "a": [2, 3]})", "map[a:[2 3] b:1]"},
      {"{}", "map[]"},
      {R"([{"z": "y", "c": {"k": 1000000}}])", "[map[c:map[k:1e+06] z:y]]"},
  };
  for (const auto& c : cases) {
    auto v = core::ParseJson(c.json);
    ASSERT_TRUE(v) << c.json;
    EXPECT_EQ(JsonValueText(*v), c.want) << c.json;
  }
}

}  // namespace
}  // namespace config
