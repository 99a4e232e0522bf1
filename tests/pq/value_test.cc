// value_test.cc: parameter encoding, field decoding, bytea, COPY fields and
// column answers, with the floats checked against the real server's reading.
#include "pq/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "core/format.h"
#include "pq/error.h"
#include "pq/psql.h"

namespace pq {
namespace {

// Checks the conversions between sql::Value and PostgreSQL's forms: Encode and BinaryEncode for
// parameters, Decode for fields, the bytea pair, the COPY text writers, and the answers derived
// from a column's type oid and modifier. The helpers reduce results to strings, with a raised
// Failure turned into its text, so that values and refusals can both be compared in tables. The
// server version inside ParameterStatus selects the bytea form, which is why several tables vary
// it. One test asks a live server to judge the encoded floats; the others use fixed expectations
// or a reference written in the test.
ParameterStatus v9() { return ParameterStatus{90600, nullptr}; }

std::string enc(const sql::Value& v, uint32_t oid = 705, int64_t version = 90600) {
  std::string out;
  Encode(ParameterStatus{version, nullptr}, v, oid, &out);
  return out;
}

// Decodes, returning the value or the error text of the raised failure.
std::variant<sql::Value, std::string> dec(std::string_view b, uint32_t oid, int format = 0) {
  // The result is a variant around a variant: sql::Value can itself hold a string, so the outer
  // level is what tells a decoded text from an error text.
  sql::Value v;
  try {
    Decode(v9(), b, oid, format, &v);
  } catch (const Failure& f) {
    return f.error().text();
  }
  return v;
}

std::string decErr(std::string_view b, uint32_t oid, int format = 0) {
  auto r = dec(b, oid, format);
  auto* e = std::get_if<std::string>(&r);
  // An unexpected success becomes a visible mismatch in the comparison instead of an exception.
  return e ? *e : "<no error>";
}

std::string bytesText(const sql::Value& v) {
  const auto& b = std::get<sql::Bytes>(v);
  return std::string(b.begin(), b.end());
}

sql::Bytes B(std::string_view s) { return sql::Bytes(s.begin(), s.end()); }

TEST(ValueEncode, ParameterTable) {
  struct Case {
    sql::Value v;
    uint32_t oid;
    int64_t version;
    std::string want;
  } cases[] = {
      {int64_t{-42}, 23, 90600, "-42"},
      {INT64_MIN, 20, 90600, "-9223372036854775808"},
      {0.1, 701, 90600, "0.1"},
      {-0.5, 701, 90600, "-0.5"},
      {1e21, 701, 90600, "1000000000000000000000"},
      {1e-7, 701, 90600, "0.0000001"},
      {std::nan(""), 701, 90600, "NaN"},
      {INFINITY, 701, 90600, "+Inf"},
      {-INFINITY, 701, 90600, "-Inf"},
      {true, 16, 90600, "true"},
      {false, 16, 90600, "false"},
      {B("a\\b\x01\xff"), 17, 90600, "\\x615c6201ff"},
      {B("a\\b\x01\xff"), 17, 0, "a\\\\b\\001\\377"},  // version unknown: escape form
      {B("a\\b\x01\xff"), 17, 80400, "a\\\\b\\001\\377"},
      {B("raw"), 25, 90600, "raw"},
      {std::string("t\\x"), 17, 90600, "\\x745c78"},
      {std::string("plain"), 25, 90600, "plain"},
      {sql::Time::Date(2021, 3, 30, 12, 34, 56, 500'000'000, sql::Location::Fixed("", 7200)), 1184,
       90600, "2021-03-30 12:34:56.5+02:00"},
  };
  // The target oid matters for strings and bytes: t\x becomes \x745c78 for 17 but text passes
  // unchanged for 25. In the escape form a backslash is doubled and bytes such as 01 and ff become
  // \001 and \377.
  for (const auto& c : cases) EXPECT_EQ(enc(c.v, c.oid, c.version), c.want) << c.want;
  std::string out;
  // A null has no parameter text, so a caller must deal with it before calling Encode.
  EXPECT_THROW(Encode(v9(), sql::Null{}, 25, &out), Failure);
}

TEST(ValueEncode, BinaryParametersNeverByteaEncode) {
  std::string out;
  // BinaryEncode receives no oid, so it cannot tell a bytea target from another; bytes and strings
  // pass through unchanged, while an integer is still written as digits.
  BinaryEncode(v9(), B(std::string_view("\x00\x01", 2)), &out);
  EXPECT_EQ(out, std::string("\x00\x01", 2));
  out.clear();
  BinaryEncode(v9(), std::string("x\\y"), &out);
  EXPECT_EQ(out, "x\\y");
  out.clear();
  BinaryEncode(v9(), int64_t{7}, &out);
  EXPECT_EQ(out, "7");
}

// The server reads back exactly the double that was sent: shortest digits are
// enough, and no exponent form reaches a parameter.
TEST(ValueEncode, FloatsReadBackByTheServer) {
  PQTEST_NEED_FIXTURE();
  const double values[] = {0.1, -0.5, 1e21, 1e-7, 5e-324, 1.7976931348623157e308,
                           123456789.123456789, -2.2250738585072014e-308, 1.0 / 3, 0};
  std::string sql = "select ";
  for (size_t i = 0; i < std::size(values); ++i) {
    if (i) sql += ", ";
    // Seventeen significant digits identify a double uniquely, so equality on the server means
    // that the shorter encoded text names the very same double.
    sql += core::Sprintf("'%s'::float8 = '%.17g'::float8", enc(values[i], 701), values[i]);
  }
  auto out = pqtest::Psql(sql);
  ASSERT_TRUE(out && out->size() == 1);
  std::string want = "t";
  // One "t" per value, joined by the separator psql prints: the first without a bar, the other
  // nine with one.
  for (size_t i = 1; i < std::size(values); ++i) want += "|t";
  EXPECT_EQ((*out)[0], want);
  // The extremes matter here: 5e-324 has to be written out as a long run of zeros after the point.
  for (double v : values) EXPECT_EQ(enc(v, 701).find_first_of("eE"), std::string::npos);
}

TEST(ValueBytea, ParseBothForms) {
  struct Case {
    std::string in;
    std::string want;  // bytes, or "error: text"
  } cases[] = {
      {"\\x", ""},
      {"\\x00fF7a", std::string("\x00\xff\x7a", 3)},
      {"\\x0", "error: odd length hexadecimal text"},
      {"\\x0g", "error: invalid hexadecimal digit 'g'"},
      {"abc", "abc"},
      {"a\\\\b", "a\\b"},
      {"\\001\\377x", "\x01\xff" "x"},
      {"\\-01", "\xff"},           // a sign is accepted; low eight bits of -1
      {"\\400", "error: could not parse bytea value: parsing \"400\": value out of range"},
      {"\\9ab", "error: could not parse bytea value: parsing \"9ab\": invalid syntax"},
      {"\\", "error: invalid bytea sequence [92]"},
      {"ab\\12", "error: invalid bytea sequence [92 49 50]"},
  };
  // After a backslash that is not doubled, three characters are read as an octal number: -01 gives
  // -1, stored as ff, while 400 is 256 and does not fit a byte. With fewer than three left, the
  // error lists the remaining bytes in decimal, so \12 shows as 92 49 50.
  for (const auto& c : cases) {
    auto r = ParseBytea(c.in);
    std::string got = r ? std::string(r->begin(), r->end()) : "error: " + r.error().text();
    EXPECT_EQ(got, c.want) << c.in;
  }
  // Decode raises the parser's message with "pq: " in front of it.
  EXPECT_EQ(decErr("\\", 17), "pq: invalid bytea sequence [92]");
}

TEST(ValueBytea, RoundTripBothForms) {
  // The fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int n = 0; n < 300; ++n) {
    std::string data(static_cast<size_t>(n), '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    // ParseBytea is not told the version and must recognise the form from the text. A leading \x
    // can mean hex because escape form doubles a data backslash: data starting with \x is written
    // as \\x.
    for (int64_t version : {0, 80400, 90000, 150002}) {
      std::string text;
      EncodeBytea(version, data, &text);
      auto back = ParseBytea(text);
      ASSERT_TRUE(back) << back.error().text();
      ASSERT_EQ(std::string(back->begin(), back->end()), data);
    }
  }
}

TEST(ValueDecode, TextFormatTable) {
  // The outer std::get demands a decoded value and throws if dec returned an error text; the inner
  // one checks which type the oid produced.
  EXPECT_EQ(std::get<bool>(std::get<sql::Value>(dec("t", 16))), true);
  EXPECT_EQ(std::get<bool>(std::get<sql::Value>(dec("f", 16))), false);
  EXPECT_EQ(std::get<int64_t>(std::get<sql::Value>(dec("-32768", 21))), -32768);
  EXPECT_EQ(std::get<int64_t>(std::get<sql::Value>(dec("9223372036854775807", 20))), INT64_MAX);
  EXPECT_EQ(std::get<double>(std::get<sql::Value>(dec("1.5", 700))), 1.5);
  EXPECT_TRUE(std::isnan(std::get<double>(std::get<sql::Value>(dec("NaN", 701)))));
  EXPECT_EQ(std::get<double>(std::get<sql::Value>(dec("Infinity", 701))), INFINITY);
  EXPECT_EQ(std::get<double>(std::get<sql::Value>(dec("-infinity", 701))), -INFINITY);
  EXPECT_EQ(std::get<std::string>(std::get<sql::Value>(dec("abc", 25))), "abc");
  EXPECT_EQ(std::get<std::string>(std::get<sql::Value>(dec("x", 18))), "x");
  EXPECT_EQ(std::get<std::string>(std::get<sql::Value>(dec("vc", 1043))), "vc");
  // Everything else arrives as its bytes: numerics keep their digits,
  // arrays their text.
  EXPECT_EQ(bytesText(std::get<sql::Value>(dec("123.4500", 1700))), "123.4500");
  EXPECT_EQ(bytesText(std::get<sql::Value>(dec("{1,NULL,\"a b\"}", 1009))), "{1,NULL,\"a b\"}");
  EXPECT_EQ(bytesText(std::get<sql::Value>(dec("pg_catalog", 19))), "pg_catalog");
  // Bytea is the exception among the byte results: its text is decoded, so \x6162 gives the two
  // bytes "ab".
  EXPECT_EQ(bytesText(std::get<sql::Value>(dec("\\x6162", 17))), "ab");
}

TEST(ValueDecode, MalformedTextFails) {
  // Guards against reading a first byte that is not there.
  EXPECT_EQ(decErr("", 16), "pq: invalid boolean value: empty");
  EXPECT_EQ(decErr("abc", 23), "pq: parsing \"abc\": invalid syntax");
  EXPECT_EQ(decErr("", 20), "pq: parsing \"\": invalid syntax");
  EXPECT_EQ(decErr("99999999999999999999", 20),
            "pq: parsing \"99999999999999999999\": value out of range");
  EXPECT_EQ(decErr("1.5.", 701), "pq: parsing \"1.5.\": invalid syntax");
}

// Guards the digit-by-digit path for integers: the same values and the same
// refusals as the general parser, at and past its 18-digit limit.
TEST(ValueDecode, IntegerTextTable) {
  struct Case {
    const char* text;
    int64_t want;
  } ok[] = {
      {"0", 0},
      {"-0", 0},
      {"+7", 7},
      {"123456789012345678", 123456789012345678},
      {"-123456789012345678", -123456789012345678},
      {"999999999999999999", 999999999999999999},
      {"1234567890123456789", 1234567890123456789},
      {"-9223372036854775808", INT64_MIN},
  };
  // Any 18-digit number is below 10^18 and fits int64_t, whose limit is about 9.22 * 10^18. With
  // 19 digits that no longer follows, as the last refused text below shows.
  for (const auto& c : ok) {
    EXPECT_EQ(std::get<int64_t>(std::get<sql::Value>(dec(c.text, 20))), c.want) << c.text;
  }
  // The characters '/' and ':' sit directly before '0' and after '9', so they catch a digit test
  // that is off by one. The last entry is INT64_MAX plus one: well formed, hence a range error and
  // not a syntax error.
  const char* bad[] = {"-", "+", "--1", "+-1", "12a", "1 ", " 1", "1/", "1:", "9223372036854775808"};
  for (const char* text : bad) {
    std::string want = std::string("pq: parsing \"") + text + "\": " +
                       (std::string_view(text) == "9223372036854775808" ? "value out of range" : "invalid syntax");
    EXPECT_EQ(decErr(text, 20), want) << text;
  }
}

TEST(ValueDecode, BinaryFormatTable) {
  // Format 1 selects the binary decoder. The inputs are built with explicit lengths, since a zero
  // byte would otherwise cut them short.
  auto v = [](std::string_view b, uint32_t oid) { return std::get<sql::Value>(dec(b, oid, 1)); };
  // Binary integers are big-endian two's complement and are widened with their sign: ff...fe is -2
  // and the two bytes ff fb are -5.
  EXPECT_EQ(std::get<int64_t>(v(std::string("\xff\xff\xff\xff\xff\xff\xff\xfe", 8), 20)), -2);
  EXPECT_EQ(std::get<int64_t>(v(std::string("\x80\x00\x00\x00", 4), 23)), INT32_MIN);
  EXPECT_EQ(std::get<int64_t>(v(std::string("\xff\xfb", 2), 21)), -5);
  EXPECT_EQ(bytesText(v(std::string("\x00\x01", 2), 17)), std::string("\x00\x01", 2));
  std::string uuid("\x12\x34\x56\x78\x9a\xbc\xde\xf0\x01\x23\x45\x67\x89\xab\xcd\xef", 16);
  // Sixteen raw bytes become the 36-character text, in groups of 8, 4, 4, 4 and 12 digits, still
  // delivered as Bytes.
  EXPECT_EQ(bytesText(v(uuid, 2950)), "12345678-9abc-def0-0123-456789abcdef");
}

TEST(ValueDecode, MalformedBinaryFails) {
  // A binary integer shorter (or longer) than its width must not be read past.
  EXPECT_EQ(decErr(std::string("\x00\x01", 2), 20, 1), "pq: invalid binary int8 value: 2 bytes, want 8");
  EXPECT_EQ(decErr("", 23, 1), "pq: invalid binary int4 value: 0 bytes, want 4");
  EXPECT_EQ(decErr("\x01", 21, 1), "pq: invalid binary int2 value: 1 bytes, want 2");
  EXPECT_EQ(decErr(std::string(15, 'a'), 2950, 1), "pq: unable to decode uuid; bad length: 15");
  // A type without a binary decoder is refused; its bytes are not passed on as they came.
  EXPECT_EQ(decErr("x", 25, 1), "pq: don't know how to decode binary parameter of type 25");
}

TEST(ValueDecode, ReusesTheSlotsStorage) {
  // Rows fill the same slots row after row: a text slot keeps its buffer.
  sql::Value v = std::string(100, 'x');
  const char* before = std::get<std::string>(v).data();
  Decode(v9(), "short", 25, 0, &v);
  EXPECT_EQ(std::get<std::string>(v).data(), before);
}

// Guards the word-at-a-time search for bytes to escape: every special byte
// (and bytes next to them in value, high bytes included) at every position
// of fields shorter than, equal to and longer than one or two words.
TEST(ValueCopy, EscapingAgreesWithAByteByByteReference) {
  auto reference = [](std::string_view in) {
    std::string out;
    for (char c : in) {
      switch (c) {
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\\': out += "\\\\"; break;
        default: out += c;
      }
    }
    return out;
  };
  // Bytes 08, 0b, 0c, 0e and the two brackets are neighbours of the special ones. 89, 8a and dc
  // are tab, newline and backslash with the high bit set, which a word-wide test that drops that
  // bit would mistake for them.
  const char probes[] = {'\t', '\n', '\r', '\\', '\x08', '\x0b', '\x0c', '\x0e', '[', ']', 'x',
                         '\x89', '\x8a', '\xdc', '\0'};
  for (size_t len = 0; len <= 20; ++len) {
    for (size_t at = 0; at < len; ++at) {
      for (char c : probes) {
        std::string in(len, 'a');
        in[at] = c;
        // A second hit checks that the search resumes properly after the first. With length 20 and
        // position 3 it lands at 12; where the field is too short it is left out.
        if (at + 9 < len) in[at + 9] = '\\';  // a second one in the next word
        // Existing content must survive, because the function appends.
        std::string got = "prefix";
        AppendEscapedText(&got, in);
        EXPECT_EQ(got, "prefix" + reference(in)) << "len " << len << " at " << at << " byte " << int(c);
      }
    }
  }
}

TEST(ValueCopy, EscapesAndFields) {
  std::string buf;
  AppendEscapedText(&buf, "a\tb\nc\rd\\e");
  EXPECT_EQ(buf, "a\\tb\\nc\\rd\\\\e");
  buf.clear();
  AppendEscapedText(&buf, "plain");
  EXPECT_EQ(buf, "plain");

  struct Case {
    sql::Value v;
    std::string want;
  } cases[] = {
      {sql::Null{}, "\\N"},
      {int64_t{5}, "5"},
      {2.5, "2.5"},
      {true, "true"},
      {std::string("x\ty"), "x\\ty"},
      {B("\x01\\"), "\\\\x015c"},  // bytea text, then COPY-escaped
      {sql::Time::Date(2020, 1, 2, 3, 4, 5, 0, sql::Location::UTC()), "2020-01-02 03:04:05Z"},
  };
  // The null marker \N goes out unescaped, since doubling its backslash would turn it into
  // ordinary text. Bytea takes two steps: 01 5c becomes \x015c, then COPY escaping doubles the
  // leading backslash. The server undoes them in reverse order.
  for (const auto& c : cases) {
    buf.clear();
    AppendEncodedText(v9(), &buf, c.v);
    EXPECT_EQ(buf, c.want);
  }
  buf.clear();
  // With version 0 the escape form \001 is chosen first, and its backslash is then doubled as
  // well.
  AppendEncodedText(ParameterStatus{0, nullptr}, &buf, B("\x01"));
  EXPECT_EQ(buf, "\\\\001");
}

TEST(ValueColumns, TypeAnswers) {
  // A modifier of -1, the default here, means that the column declares none.
  auto fd = [](uint32_t oid, int32_t mod = -1) { return FieldDesc{oid, 65535, mod}; };
  // The modifier is the declared length plus 4, so 14 gives 10. The subtraction is made for -1
  // too, hence -5. Unbounded types answer INT64_MAX, and types where a length has no meaning
  // answer nullopt.
  EXPECT_EQ(ColumnLength(fd(1043, 14)), 10);        // varchar(10)
  EXPECT_EQ(ColumnLength(fd(1043, -1)), -5);        // varchar
  EXPECT_EQ(ColumnLength(fd(1042, 9)), 5);          // char(5)
  EXPECT_EQ(ColumnLength(fd(25)), INT64_MAX);
  EXPECT_EQ(ColumnLength(fd(17)), INT64_MAX);
  EXPECT_EQ(ColumnLength(fd(23)), std::nullopt);
  // Precision sits in the upper 16 bits and scale in the lower, with 4 added to the whole: 655366
  // - 4 = 655362 = 10 * 65536 + 2. The numeric array oid 1231 is read the same way.
  EXPECT_EQ(ColumnPrecisionScale(fd(1700, (10 << 16 | 2) + 4)), std::make_pair(int64_t{10}, int64_t{2}));
  EXPECT_EQ(ColumnPrecisionScale(fd(1700, -1)), std::make_pair(int64_t{65535}, int64_t{65531}));
  EXPECT_EQ(ColumnPrecisionScale(fd(1231, (5 << 16) + 4)), std::make_pair(int64_t{5}, int64_t{0}));
  EXPECT_EQ(ColumnPrecisionScale(fd(701)), std::nullopt);
  EXPECT_EQ(ColumnTypeName(fd(1184)), "TIMESTAMPTZ");
  // An unknown oid gives an empty name, not a failure.
  EXPECT_EQ(ColumnTypeName(fd(99999)), "");
  struct {
    uint32_t oid;
    sql::ScanType t;
  } scans[] = {{16, sql::ScanType::kBool},  {17, sql::ScanType::kBytes}, {20, sql::ScanType::kInt64},
               {21, sql::ScanType::kInt16}, {23, sql::ScanType::kInt32}, {25, sql::ScanType::kText},
               {1043, sql::ScanType::kText}, {1082, sql::ScanType::kTime}, {1083, sql::ScanType::kTime},
               {1114, sql::ScanType::kTime}, {1184, sql::ScanType::kTime}, {1266, sql::ScanType::kTime},
               {1700, sql::ScanType::kAny}, {701, sql::ScanType::kAny}};
  for (const auto& s : scans) EXPECT_EQ(ColumnScanType(fd(s.oid)), s.t) << s.oid;
}

}  // namespace
}  // namespace pq
