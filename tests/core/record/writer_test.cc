// writer_test.cc: escapes, float texts and raw values of the record writer.
#include "core/record/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace core::record {
namespace {

std::string quoteJson(std::string_view s) {
  std::string out;
  AppendString(out, s);
  return out;
}

// A reader that is not HTML-aware must never see "<script>" in a record, and a
// JavaScript reader must never see a raw U+2028 (a line end there).
TEST(WriterTest, StringEscapes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"<b>&amp;</b>", R"("\u003cb\u003e\u0026amp;\u003c/b\u003e")"},
      {"line\nfeed\r\ttab", R"("line\nfeed\r\ttab")"},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"ls\xe2\x80\xa8ps\xe2\x80\xa9", R"("ls\u2028ps\u2029")"},
      // Each invalid byte on its own becomes U+FFFD: a lone continuation byte,
      // a cut sequence, an overlong form, a surrogate, beyond U+10FFFF.
      {"a\x80z", R"("a\ufffdz")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xff", R"("\ufffd")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quoteJson(c.in), c.out) << c.out;
}

TEST(WriterTest, FloatTexts) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {
      {0, "0"}, {-0.0, "-0"}, {1, "1"}, {3, "3"}, {-2.5, "-2.5"}, {0.1, "0.1"},
      {123456789.125, "123456789.125"}, {1e20, "100000000000000000000"}, {1e21, "1e+21"},
      {1e-6, "0.000001"}, {1e-7, "1e-7"}, {1.5e-7, "1.5e-7"}, {-1e-10, "-1e-10"},
      {1e100, "1e+100"}, {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {0.30000000000000004, "0.30000000000000004"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendFloat(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(WriterTest, NonFiniteFloatIsAnErrorAndWritesNothing) {
  for (double v : {std::nan(""), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    Writer w;
    w.BeginArray();
    auto st = w.Double(v);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().text().find("unsupported value"), std::string::npos);
    EXPECT_EQ(w.text(), "[");
  }
}

TEST(WriterTest, CommasBetweenMembersAndElements) {
  Writer w;
  w.BeginObject();
  w.Key("a");
  w.BeginArray();
  w.Uint(1);
  w.Int(-2);
  w.BeginObject();
  w.EndObject();
  w.Null();
  w.EndArray();
  w.Key("b");
  w.Bool(true);
  w.Key("id");
  w.DecimalString(18446744073709551615u);
  w.Key("bytes");
  w.Bytes("ab");
  w.EndObject();
  EXPECT_EQ(w.text(), R"({"a":[1,-2,{},null],"b":true,"id":"18446744073709551615","bytes":"YWI="})");
}

TEST(WriterTest, RawValuesAreCompactedAndEscaped) {
  Writer w;
  w.BeginArray();
  ASSERT_TRUE(w.Raw(" { \"k\" : [ 1 , \"<x> \\\" \\u0041\" ] }\n").ok());
  ASSERT_TRUE(w.Raw("").ok());
  EXPECT_FALSE(w.Raw("{\"k\":").ok());  // invalid JSON is refused, not copied
  EXPECT_FALSE(w.Raw("1 2").ok());
  w.EndArray();
  EXPECT_EQ(w.text(), R"([{"k":[1,"\u003cx\u003e \" \u0041"]},null])");
}

TEST(WriterTest, ParsedValues) {
  Writer w;
  auto v = Json::parse(R"({"z":[1,-1,1.5,"a&b",null,true],"a":18446744073709551615})");
  ASSERT_TRUE(w.Value(v).ok());
  EXPECT_EQ(w.text(), R"({"a":18446744073709551615,"z":[1,-1,1.5,"a\u0026b",null,true]})");
}

}  // namespace
}  // namespace core::record
