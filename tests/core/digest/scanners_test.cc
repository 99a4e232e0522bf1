// scanners_test.cc: numbers, hex look-ahead, digit-run masking and the value
// normalisations, byte by byte.
#include <gtest/gtest.h>

#include <string>

#include "core/digest/plain_run.h"
#include "core/digest/scanners.h"

namespace core::digest::internal {
namespace {

const uint8_t* u(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
int64_t n(const std::string& s) { return static_cast<int64_t>(s.size()); }

TEST(SkipNumberLiteral, Table) {
  struct Case {
    std::string text;
    bool after_value;
    int64_t want;
  } cases[] = {
      {"12", false, 2},       {"-1.5e+3", false, 7},  {"0x1F", false, 4},  {"0xg", false, 0},
      {"12abc", false, 0},    {".5", true, 0},        {".5", false, 2},    {"1e", false, 2},
      {"0X1F", false, 0},     {"0b101 ", false, 5},   {"0x", false, 2},    {"0x)", false, 2},
      {"1.", false, 2},       {"1.x", false, 0},      {"1..2", false, 2},  {"-", false, 0},
      {"+x", false, 0},       {"-.5", true, 3},       {"1e+", false, 3},   {"1e+x", false, 0},
      {"1ex", false, 0},      {"1e)", false, 2},      {"1e5)", false, 3},  {"12)", false, 2},
      {"1_000", false, 0},    {"1$", false, 1},       {"", false, 0},      {"9\xa0", false, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(skipNumberLiteral(u(c.text), n(c.text), c.after_value), c.want) << c.text;
}

TEST(HexLookahead, Table) {
  struct Case {
    std::string text;
    bool want;
  } cases[] = {
      {"ab1", true}, {"deadbeef01", true}, {"a", false}, {"", false},  {"1a", false},
      {"abg1", false}, {"def", false},    {"A1", true},  {"ab_1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(hexLookahead(u(c.text), n(c.text)), c.want) << c.text;
}

// The masking at the first masked byte of a word, given what the word wrote
// before it.
std::string mask(std::string written, const std::string& rest, bool spare_hex, int64_t* consumed) {
  std::string out = written + std::string(rest.size() + 1, '\0');
  int64_t w = n(written);
  *consumed = maskDigitRun(u(rest), n(rest), reinterpret_cast<uint8_t*>(out.data()), &w, spare_hex);
  out.resize(static_cast<size_t>(w));
  return out;
}

TEST(MaskDigitRun, Table) {
  struct Case {
    std::string written, rest;
    bool spare_hex;
    std::string want;
    int64_t consumed;
  } cases[] = {
      {"t", "1", false, "t?", 1},             // t1
      {"cafe", "12", false, "?", 2},          // cafe12: a hex-looking name
      {"e", "1", false, "e?", 1},             // e1: one hex letter, one digit
      {"ab", "1", false, "?", 1},             // ab1
      {"abc", "1", false, "?", 1},            // abc1
      {"x_", "ff00", false, "x_?", 4},        // x_ff00
      {"users_", "2020", false, "users_?", 4},
      {"x?", "1", false, "x?", 1},            // a lone "?" before one digit merges into the new one
      {"abc", "1", true, "abc?", 1},          // spare_hex: decimal runs only
      {"x_", "12ff", true, "x_?", 2},
      {"t?_", "01", false, "t?_?", 2},
  };
  for (const auto& c : cases) {
    int64_t consumed = 0;
    EXPECT_EQ(mask(c.written, c.rest, c.spare_hex, &consumed), c.want) << c.written << "|" << c.rest;
    EXPECT_EQ(consumed, c.consumed) << c.written << "|" << c.rest;
  }
}

std::string value(std::string text, bool word_plus) {
  int64_t len = digestValue(reinterpret_cast<uint8_t*>(text.data()), n(text), word_plus);
  return text.substr(0, static_cast<size_t>(len));
}

TEST(DigestValue, WordPlus) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"user_42", "user_"},      {"app:web", "app_web"}, {"abcdef", ""},      {"xyz_deadbeef", "xyz_"},
      {"job_deadbeef", "jo_"},   {"my app", "my_"},      {"42abc", ""},       {"", ""},
      {"col1", "col_"},          {"a1", "_"},            {"abc", "abc"},      {"Web", "web"},
      {"a=b", "a_b"},            {"zzz_", "zzz_"},       {"web,", "web_"},    {",x", ""},
      {"ab", "ab"},              {"face", ""},           {"x_face", "x_"},    {"x_fa", "x_fa"},
  };
  for (const auto& c : cases) EXPECT_EQ(value(c.in, true), c.want) << c.in;
}

TEST(DigestValue, Plain) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"web,", "web_"},     {"Bob", "bob"},         {"a b  c", "a_b_c"}, {",,x", "x"},
      {"a__b", "a_b"},      {"_x", "x"},            {"user_42", "user_42"}, {"\xc3\xa9t\xc3\xa9", "t_"},
      {"", ""},             {"--", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(value(c.in, false), c.want) << c.in;
}

// With readable bytes past the value, its leading letters and digits are read
// sixteen at a time: the same value as byte by byte, and the bytes after it
// (here upper case, which the block would lower) left as they were.
TEST(DigestValue, PlainWithReadableBytesAfterIt) {
  const std::string tail(40, 'Z');
  const std::string cases[] = {
      "Web",  "users",  "3d12bb74",        "billing-api",   "Request_Id",    "ABCDEFGHIJKLMNOP",
      "ABCDEFGHIJKLMNOPq", "abcdefghijklmnopqrstuvwxyz0123456789AB", "x,y", ",x",  "",  "a\xc3\xa9" "b",
      "route/api/v1/items/372", "0123456789abcdef_", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa b",
  };
  for (const std::string& in : cases) {
    std::string text = in + tail;
    const int64_t len = digestValue(reinterpret_cast<uint8_t*>(text.data()), n(in), false, n(text));
    EXPECT_EQ(text.substr(0, static_cast<size_t>(len)), value(in, false)) << in;
    EXPECT_EQ(text.substr(in.size()), tail) << in;
  }
}

// Texts of sixteen bytes or more past their leading letters and digits: with
// `wide` (where the processor has AVX2) the rest goes by blocks of sixteen
// bytes, packed with a byte shuffle. The same values as byte by byte, with the
// separator runs that decide a "_" at a block's first byte, across a block's
// end and before the text, and the bytes after the text left as they were.
TEST(DigestValue, PlainLongTextsByBlocks) {
  struct Case {
    std::string in, want;
  } cases[] = {
      // A route: single separators, nothing dropped.
      {"/api/V1/items/1234567/Detail", "api_v1_items_1234567_detail"},
      // Leading separators fill the first block: dropped, nothing written yet.
      {"'''''''''''''''''''''ab", "ab"},
      {"'web',db_driver='psycopg',route='/api/v1/items/12'", "web_db_driver_psycopg_route_api_v1_items_12_"},
      // A run crossing the first block's end: one "_" (bytes 15 and 16).
      {"ab-cdefghijklmn--opqrstuvwxyz", "ab_cdefghijklmn_opqrstuvwxyz"},
      // A block that starts with a separator after a written "_" (the prefix
      // stops at byte 2, the block starts at byte 3).
      {"ab--cdefghijklmnopqrs", "ab_cdefghijklmnopqrs"},
      // A block that starts with a separator after a letter.
      {"Abc-defghijklmnopqrstu", "abc_defghijklmnopqrstu"},
      // A whole block of separators after a letter: one "_".
      {"a=================b", "a_b"},
      // Exactly one block, then the byte loop.
      {"x,ABCDEFGHIJKLMN", "x_abcdefghijklmn"},
      {"x,ABCDEFGHIJKLMNO", "x_abcdefghijklmno"},
      {"x,ABCDEFGHIJKLMNOP,,", "x_abcdefghijklmnop_"},
      // Every byte a separator, "_" included, and bytes of 0x80 and above.
      {"_____________________________________", ""},
      {"caf\xc3\xa9 na\xc3\xafve r\xc3\xa9sum\xc3\xa9 Z", "caf_na_ve_r_sum_z"},
      {"a\x7f\x80\xff@[`{b0123456789:/9", "a_b0123456789_9"},
  };
  const std::string after(40, 'Z');
  for (const auto& c : cases) {
    EXPECT_EQ(value(c.in, false), c.want) << c.in;
    for (bool wide : {false, true}) {
      if (wide && !kWideBlocks) continue;
      for (const std::string& tail : {std::string(), after}) {
        std::string text = c.in + tail;
        const int64_t len = digestValue(reinterpret_cast<uint8_t*>(text.data()), n(c.in), false, n(text), wide);
        EXPECT_EQ(text.substr(0, static_cast<size_t>(len)), c.want) << c.in << " wide " << wide;
        EXPECT_EQ(text.substr(c.in.size()), tail) << c.in << " wide " << wide;
      }
    }
  }
}

TEST(SkipWordPlus, PositionsAndRewrites) {
  std::string t = "Ab:C=1f_x y";
  WordPlus wp = skipWordPlus(reinterpret_cast<uint8_t*>(t.data()), n(t));
  EXPECT_EQ(wp.len, 9);
  EXPECT_EQ(wp.first_digit, 5);
  EXPECT_EQ(wp.hex_start, -1);  // "1f" opened a run, "x" closed it
  EXPECT_EQ(t, "ab_c_1f_x y");
  t = "zz_beef";
  wp = skipWordPlus(reinterpret_cast<uint8_t*>(t.data()), n(t));
  EXPECT_EQ(wp.hex_start, 3);
  EXPECT_EQ(wp.first_digit, -1);
}

}  // namespace
}  // namespace core::digest::internal
