// convert_test.cc: the scan conversion table of convert.h, cell by cell, and
// argument conversion.
#include "sql/convert.h"

#include <gtest/gtest.h>

#include <cmath>

namespace sql {
namespace {

// Checks scans of stored values into C++ targets, comparing the converted result or the exact
// error text when a pair of value and target is refused. Most cases pass through one helper that
// binds the target, assigns the value and turns the status into text, where an empty text means
// success. A scanner type defined here covers targets that convert for themselves. The last test
// goes the other way, from C++ arguments to values, and looks at kinds, order and the refusal of a
// number too large to carry.
Value text(const char* s) { return std::string(s); }
// The length comes from strlen, so the bytes stop before the first NUL: "ab\0c" gives the two
// bytes of "ab".
Value bytes(const char* s) { return Bytes(s, s + strlen(s)); }

// Scans v into a fresh target of type T; returns the error text or "".
template <typename T>
std::string scan(const Value& v, T* out) {
  // This buffer dies on return, so the helper suits only targets that own their result. A RawBytes
  // target may view it, which is why its test calls Dest directly with a longer-lived scratch.
  std::string scratch;
  auto st = Dest(out).Assign(v, &scratch);
  return st ? "" : st.error().text();
}

TEST(Convert, ToString) {
  struct Case {
    Value v;
    std::string want;
  } cases[] = {
      {int64_t{-42}, "-42"},
      {0.1, "0.1"},
      {1e21, "1e+21"},
      {true, "true"},
      {bytes("ab\0c"), "ab"},
      {text("héllo"), "héllo"},
      {Time::Date(2021, 3, 30, 12, 34, 56, 500'000'000, Location::Fixed("", 7200)),
       "2021-03-30T12:34:56.5+02:00"},
      {Time::Date(2021, 3, 30, 12, 34, 56, 0, Location::UTC()), "2021-03-30T12:34:56Z"},
  };
  for (const auto& c : cases) {
    std::string s;
    EXPECT_EQ(scan(c.v, &s), "");
    EXPECT_EQ(s, c.want);
  }
  // A plain string has no way to show NULL, so the scan must fail and not pass NULL off as an
  // empty text.
  std::string s = "kept";
  EXPECT_EQ(scan(Value(Null{}), &s), "converting NULL to string is unsupported");
}

TEST(Convert, ToIntegersChecksRange) {
  struct Case {
    Value v;
    const char* err;  // "" for success
    int64_t want;
  } i32[] = {
      {int64_t{2147483647}, "", 2147483647},
      {int64_t{2147483648}, "converting int64 \"2147483648\" to int32: value out of range", 0},
      {int64_t{-2147483648LL}, "", -2147483648LL},
      {text("-17"), "", -17},
      {text("+17"), "", 17},
      {bytes("12"), "", 12},
      {text(" 12"), "converting text \" 12\" to int32: invalid syntax", 0},
      {text("1.5"), "converting text \"1.5\" to int32: invalid syntax", 0},
      {text(""), "converting text \"\" to int32: invalid syntax", 0},
      {3.0, "", 3},
      {3.5, "converting double \"3.5\" to int32: invalid syntax", 0},
      {true, "unsupported Scan, storing bool value into type int32", 0},
      {Value(Null{}), "converting NULL to int32 is unsupported", 0},
  };
  for (const auto& c : i32) {
    int32_t x = 0;
    EXPECT_EQ(scan(c.v, &x), c.err) << KindName(c.v);
    // want counts only on success. The 0 in the failing rows is a filler and promises nothing
    // about the target after an error.
    if (*c.err == 0) {
      EXPECT_EQ(x, c.want);
    }
  }
  int64_t big = 0;
  // The digits without the sign are one above INT64_MAX, so a parser that reads them as int64 and
  // negates afterwards would refuse this valid minimum.
  EXPECT_EQ(scan(text("-9223372036854775808"), &big), "");
  EXPECT_EQ(big, INT64_MIN);
  EXPECT_EQ(scan(text("9223372036854775808"), &big),
            "converting text \"9223372036854775808\" to int64: value out of range");
  // UINT64_MAX does not fit int64, so unsigned targets need a parse of their own. In the other
  // direction, -1 must be refused and not wrap to 18446744073709551615.
  uint64_t u = 0;
  EXPECT_EQ(scan(text("18446744073709551615"), &u), "");
  EXPECT_EQ(u, UINT64_MAX);
  EXPECT_EQ(scan(Value(int64_t{-1}), &u),
            "converting int64 \"-1\" to uint64: value out of range");
  int16_t s16 = 0;
  // int16 ends at 32767. A bare narrowing cast would store 40000 as -25536 without a word.
  EXPECT_EQ(scan(Value(int64_t{40000}), &s16),
            "converting int64 \"40000\" to int16: value out of range");
}

TEST(Convert, ToFloatsBoolsAndTimes) {
  double d = 0;
  EXPECT_EQ(scan(text("1.5e3"), &d), "");
  EXPECT_EQ(d, 1500);
  EXPECT_EQ(scan(text("NaN"), &d), "");
  // NaN compares unequal to itself, so EXPECT_EQ could not check it.
  EXPECT_TRUE(std::isnan(d));
  EXPECT_EQ(scan(text("-Infinity"), &d), "");
  EXPECT_EQ(d, -INFINITY);
  EXPECT_EQ(scan(Value(int64_t{7}), &d), "");
  EXPECT_EQ(d, 7);
  EXPECT_EQ(scan(text("1.5x"), &d), "converting text \"1.5x\" to double: invalid syntax");
  float f = 0;
  EXPECT_EQ(scan(Value(1e300), &f), "converting double \"1e+300\" to float: value out of range");

  bool b = false;
  for (const char* w : {"1", "t", "T", "TRUE", "true", "True"}) {
    // Reset for each word, or a scan that wrote nothing would pass on the true left by the word
    // before.
    b = false;
    EXPECT_EQ(scan(text(w), &b), "");
    EXPECT_TRUE(b) << w;
  }
  // b is still true from the loop, so reading false shows that the scan wrote it.
  EXPECT_EQ(scan(Value(int64_t{0}), &b), "");
  EXPECT_FALSE(b);
  // An integer is not taken as "nonzero is true": 2 is an error. A double is refused by its kind,
  // even 0.0, hence the different message two lines on.
  EXPECT_EQ(scan(Value(int64_t{2}), &b), "converting int64 \"2\" to bool: invalid syntax");
  EXPECT_EQ(scan(text("yes"), &b), "converting text \"yes\" to bool: invalid syntax");
  EXPECT_EQ(scan(Value(0.0), &b), "unsupported Scan, storing double value into type bool");

  Time t;
  auto when = Time::Unix(1'600'000'000, 5);
  EXPECT_EQ(scan(Value(when), &t), "");
  EXPECT_TRUE(t == when);
  EXPECT_EQ(scan(text("2021-01-01"), &t), "unsupported Scan, storing text value into type time");
}

TEST(Convert, BytesRawAndValue) {
  // Starts non-empty so that the NULL scan has to clear it.
  Bytes b{1, 2};
  EXPECT_EQ(scan(Value(Null{}), &b), "");
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(scan(Value(int64_t{12}), &b), "");
  EXPECT_EQ(b, (Bytes{'1', '2'}));

  // A raw target views the value itself: no copy for text and bytes.
  Value v = text("abc");
  RawBytes r;
  std::string scratch;
  ASSERT_TRUE(Dest(&r).Assign(v, &scratch));
  // Compares addresses, since equal text would not show that nothing was copied.
  EXPECT_EQ(r.data.data(), std::get<std::string>(v).data());
  // The temporary value is gone by the next line, so the text "5" cannot live in it. scratch is
  // the storage handed in for this and has to last as long as r is read.
  ASSERT_TRUE(Dest(&r).Assign(Value(int64_t{5}), &scratch));
  EXPECT_EQ(r.data, "5");
  ASSERT_TRUE(Dest(&r).Assign(Value(Null{}), &scratch));
  EXPECT_TRUE(r.null);

  Value any;
  EXPECT_EQ(scan(Value(2.5), &any), "");
  EXPECT_EQ(std::get<double>(any), 2.5);
}

TEST(Convert, NullableTargets) {
  // Starts valid with old text, so NULL has to reset both the flag and the value.
  NullString ns{"old", true};
  EXPECT_EQ(scan(Value(Null{}), &ns), "");
  EXPECT_FALSE(ns.Valid);
  EXPECT_EQ(ns.String, "");
  EXPECT_EQ(scan(Value(int64_t{3}), &ns), "");
  EXPECT_TRUE(ns.Valid);
  EXPECT_EQ(ns.String, "3");

  NullInt64 ni{5, true};
  EXPECT_EQ(scan(Value(Null{}), &ni), "");
  EXPECT_FALSE(ni.Valid);
  EXPECT_EQ(ni.Int64, 0);
  EXPECT_EQ(scan(text("x"), &ni), "converting text \"x\" to NullInt64: invalid syntax");
  EXPECT_FALSE(ni.Valid);

  NullFloat64 nf;
  EXPECT_EQ(scan(text("2.25"), &nf), "");
  EXPECT_TRUE(nf.Valid);
  EXPECT_EQ(nf.Float64, 2.25);
  NullBool nb;
  EXPECT_EQ(scan(Value(true), &nb), "");
  EXPECT_TRUE(nb.Valid && nb.Bool);

  // NullTime never fails: the bytes of an infinite timestamp are not a time.
  NullTime nt{Time::Unix(5, 0), true};
  EXPECT_EQ(scan(bytes("infinity"), &nt), "");
  EXPECT_FALSE(nt.Valid);
  EXPECT_TRUE(nt.Time.IsZero());
  EXPECT_EQ(scan(Value(Time::Unix(7, 0)), &nt), "");
  EXPECT_TRUE(nt.Valid);
  EXPECT_EQ(std::get<Null>(NullTime{}.ToValue()), Null{});
}

// Takes text only and upper-cases its own copy, because the value arrives const. Its error reaches
// the caller unwrapped, as "not text".
struct Upper : Scanner {
  std::string s;
  core::Status Scan(const Value& v) override {
    if (auto* t = std::get_if<std::string>(&v)) {
      s = *t;
      for (auto& c : s) c = static_cast<char>(toupper(c));
      return core::Ok();
    }
    return core::Error("not text");
  }
};

TEST(Convert, ScannerGetsTheValue) {
  Upper u;
  EXPECT_EQ(scan(text("ab"), &u), "");
  EXPECT_EQ(u.s, "AB");
  EXPECT_EQ(scan(Value(int64_t{1}), &u), "not text");
}

TEST(Convert, Arguments) {
  std::optional<int> none;
  std::optional<std::string> some = "x";
  const char* cs = "c";
  auto a = MakeArgs(nullptr, 1, int64_t{-2}, 2.5f, true, "lit", cs, std::string("s"),
                    std::string_view("v"), Bytes{1}, Time::Unix(0, 0), none, some,
                    NullInt64{}, NullString{"n", true}, uint64_t{5});
  ASSERT_TRUE(a.status);
  std::vector<std::string> kinds;
  // Only kinds are compared, in argument order. int and a small uint64_t widen to int64, float to
  // double, and an empty optional or an invalid Null type becomes null.
  for (const auto& v : a.values) kinds.push_back(KindName(v));
  EXPECT_EQ(kinds, (std::vector<std::string>{"null", "int64", "int64", "double", "bool", "text",
                                             "text", "text", "text", "bytes", "time", "null",
                                             "text", "null", "text", "int64"}));
  // 1 << 63 is 9223372036854775808, one more than int64 can hold. Positions in the message count
  // from 1, so the second argument is $2.
  auto bad = MakeArgs(1, uint64_t{1} << 63);
  ASSERT_FALSE(bad.status);
  EXPECT_EQ(bad.status.error().text(),
            "sql: converting argument $2 type: uint64 values with high bit set are not supported");
}

}  // namespace
}  // namespace sql
