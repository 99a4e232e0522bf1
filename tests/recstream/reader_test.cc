// The reader against hand-made byte files and corrupted streams: fields
// matched by name, unknown ones skipped, out-of-range and ill-formed input
// refused with the stream's errors, never a crash or an unbounded allocation.
#include "recstream/reader.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <vector>

#include "recstream/hexbytes.h"
#include "recstream/writer.h"

namespace recstream {
namespace {

struct Rule {
  std::string Id;
  std::string Message;
  bool operator==(const Rule&) const = default;
};
struct Explain {
  int64_t Code = 0;
  std::string CodeStr;
  bool operator==(const Explain&) const = default;
};
struct Sample {
  uint64_t Query = 0;
  std::string Database;
  uint32_t Ts = 0;
  double Latency = 0;
  core::record::Bytes Text;
  bool Truncated = false;
  core::Json Plan;
  std::optional<std::vector<Rule>> FailedRules;
  std::optional<Explain> ExplainError;
  std::map<std::string, core::record::Bytes> Internal;
  int8_t Small = 0;
  bool operator==(const Sample&) const = default;
};
struct Other {
  std::string Foo;
};

}  // namespace

template <>
struct SchemaOf<Rule> {
  static const Schema<Rule>& Get() {
    static const Schema<Rule> s("RuleResult", Member("Id", &Rule::Id), Member("Message", &Rule::Message));
    return s;
  }
};
template <>
struct SchemaOf<Explain> {
  static const Schema<Explain>& Get() {
    static const Schema<Explain> s("ExplainError", Member("Code", &Explain::Code),
                                   Member("CodeStr", &Explain::CodeStr));
    return s;
  }
};
template <>
struct SchemaOf<Sample> {
  static const Schema<Sample>& Get() {
    static const Schema<Sample> s(
        "Sample", Member("Query", &Sample::Query), Member("Database", &Sample::Database),
        Member("Ts", &Sample::Ts), Member("Latency", &Sample::Latency), Member("Text", &Sample::Text),
        Member("Truncated", &Sample::Truncated), Member("Plan", &Sample::Plan),
        Member("FailedRules", &Sample::FailedRules), Member("ExplainError", &Sample::ExplainError),
        Member("Internal", &Sample::Internal), Member("Small", &Sample::Small));
    return s;
  }
};
template <>
struct SchemaOf<Other> {
  static const Schema<Other>& Get() {
    static const Schema<Other> s("Other", Member("Foo", &Other::Foo));
    return s;
  }
};

namespace {

using testing::ByteSource;
using testing::HexBytes;
using testing::HexFile;

Sample fullSample() {
  Sample s;
  s.Query = 0xfedcba9876543210;
  s.Database = "shop";
  s.Ts = 4294967295u;
  s.Latency = 0.0125;
  s.Text = core::record::Bytes(std::string("select \0 1", 10));
  s.Truncated = true;
  s.Plan = "{\"Plan\":{}}";
  s.FailedRules = std::vector<Rule>{{"r1", "too long"}, {"", ""}, {"r3", ""}};
  s.ExplainError = Explain{-7, "E7"};
  s.Internal = {{"a", core::record::Bytes("x")}, {"b", core::record::Bytes("")}};
  s.Small = -128;
  return s;
}

// Everything a writer sends for the given values, as one byte string.
template <class... T>
std::string streamOf(const T&... values) {
  std::string out;
  TypeNumbers numbers;
  Writer w(
      [&](const char* p, size_t n) {
        out.append(p, n);
        return core::Ok();
      },
      numbers);
  auto put = [&](const auto& v) {
    auto st = w.Write(v);
    EXPECT_TRUE(st.ok()) << st.error().text();
  };
  (put(values), ...);
  return out;
}

TEST(Reader, RoundTripThroughTheWriter) {
  Sample a = fullSample();
  Sample b;  // empty: only the definitions' fields, no values
  b.Query = 1;
  std::string bytes = streamOf(a, b, a);
  for (size_t step : {size_t{1}, size_t{7}, size_t{1} << 20}) {
    Reader r(ByteSource{bytes, 0, step});
    for (const Sample* want : {&a, &b, &a}) {
      Sample got;
      auto st = r.Read(got);
      ASSERT_TRUE(st.ok()) << st.error().text();
      EXPECT_EQ(got, *want) << "step " << step;
    }
    Sample end;
    auto st = r.Read(end);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().Is(core::ErrEOF())) << st.error().text();
    EXPECT_EQ(st.error().text(), "EOF");
  }
}

// Absent optional fields stay empty: no text, no plan, no rules, no error.
TEST(Reader, AbsentFieldsStayEmpty) {
  Sample only;
  only.Query = 9;
  Reader r(ByteSource{streamOf(only)});
  Sample got;
  ASSERT_TRUE(r.Read(got).ok());
  EXPECT_EQ(got.Query, 9u);
  EXPECT_TRUE(got.Text.empty());
  EXPECT_TRUE(got.Plan.is_null());
  EXPECT_FALSE(got.FailedRules.has_value());
  EXPECT_FALSE(got.ExplainError.has_value());
  EXPECT_TRUE(got.Internal.empty());
}

TEST(Reader, UnknownFieldIsSkipped) {
  Reader r(ByteSource{HexFile("sample_extra_field.hex")});
  Sample got;
  auto st = r.Read(got);
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_EQ(got.Query, 42u);
  EXPECT_EQ(got.Ts, 1700000000u);
  EXPECT_EQ(got.Plan, core::Json("explain"));
  EXPECT_TRUE(got.Database.empty());
}

TEST(Reader, PlanSlots) {
  {
    Reader r(ByteSource{HexFile("plan_inline_list.hex")});
    Sample got;
    auto st = r.Read(got);
    ASSERT_TRUE(st.ok()) << st.error().text();
    EXPECT_EQ(got.Plan, core::Json::array({"a", "b"}));
  }
  {
    Reader r(ByteSource{HexFile("plan_record.hex")});
    Sample got;
    auto st = r.Read(got);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().Is(ErrTypeMismatch())) << st.error().text();
  }
  // Values of the basic kinds arrive as the matching JSON values; a list
  // written as its own definition message ahead of the value works too.
  for (const core::Json& v : {core::Json(true), core::Json(-5), core::Json(7u), core::Json(2.5),
                              core::Json::array({1, 2}), core::Json::array({"x"})}) {
    Sample s;
    s.Plan = v;
    Reader r(ByteSource{streamOf(s)});
    Sample got;
    ASSERT_TRUE(r.Read(got).ok()) << v.dump();
    EXPECT_EQ(got.Plan, v);
  }
}

TEST(Reader, OutOfRangeUsesTheFieldName) {
  Reader r(ByteSource{HexFile("sample_ts_range.hex")});
  Sample got;
  auto st = r.Read(got);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(ErrOutOfRange()));
  EXPECT_EQ(st.error().text(), "value for \"Ts\" out of range");

  // A signed field too: -129 into an 8-bit field.
  std::string bytes = HexBytes(
      "1D 7F 03 01 01 06 \"Sample\" 01 FF 80 00 01 01 01 05 \"Small\" 01 04 00 00 00"
      " 07 FF 80 01 FE 01 01 00");
  Reader r2(ByteSource{bytes});
  auto st2 = r2.Read(got);
  ASSERT_FALSE(st2.ok());
  EXPECT_EQ(st2.error().text(), "value for \"Small\" out of range");
}

// The peer's record must share at least one field name with ours, and a
// shared name must carry a kind ours can take.
TEST(Reader, TypeMismatches) {
  {
    Reader r(ByteSource{streamOf(Other{"x"})});
    Sample got;
    auto st = r.Read(got);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().Is(ErrTypeMismatch())) << st.error().text();
  }
  {
    // Ts described as a text.
    std::string bytes = HexBytes(
        "1A 7F 03 01 01 06 \"Sample\" 01 FF 80 00 01 01 01 02 \"Ts\" 01 0C 00 00 00"
        " 05 FF 80 01 01 \"1\" 00");
    Reader r(ByteSource{bytes});
    Sample got;
    auto st = r.Read(got);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().Is(ErrTypeMismatch())) << st.error().text();
  }
}

// Ill-formed streams: each fails with its error and the failure sticks.
TEST(Reader, FramingErrors) {
  const std::string def = "1C 7F 03 01 01 06 \"Sample\" 01 FF 80 00 01 01 01 04 \"Plan\" 01 10 00 00 00";
  struct Case {
    std::string bytes;
    const core::Error& want;
    const char* why;
  } cases[] = {
      {"", core::ErrEOF(), "no input at all is a clean end"},
      {"05 FF 80", ErrUnexpectedEOF(), "the input ends inside a message"},
      {"FE 00", ErrUnexpectedEOF(), "the input ends inside a count"},
      {def, ErrUnexpectedEOF(), "definitions without their value"},
      {"F7 00 00 00 00 00 00 00 00 01", ErrCorrupt(), "count byte announcing nine bytes"},
      {"FB 02 00 00 00 00", ErrCorrupt(), "a count of 8 GiB"},
      {"FC 01 00 00 01", ErrTooLarge(), "a count above 16 MiB"},
      {"00", ErrCorrupt(), "an empty message"},
      {"03 7D 03 00", ErrCorrupt(), "a definition of a reserved type number"},
      {def + def, ErrCorrupt(), "a type defined twice"},
      {"1D 7F 03 01 01 06 \"Sample\" 01 FF 80 00 01 01 01 04 \"Plan\" 01 10 00 00 00 00", ErrCorrupt(),
       "bytes left over after a definition"},
      {"02 00 00", ErrCorrupt(), "a value of type 0"},
      {def + "04 FF 80 01 00", ErrCorrupt(), "an empty interface slot then no end"},
      {def + "06 FF 80 00 00 00 00", ErrCorrupt(), "bytes left over after a value"},
      {def + "07 FF 80 01 00 00 00 00", ErrCorrupt(), "bytes left over after a value (2)"},
      {def + "04 FF 80 05 00", ErrCorrupt(), "a field number beyond the record"},
      {"0E 7F 02 01 01 02 \"L\" 01 FF 80 00 01 0C 00 00 06 FF 80 00 FF FF 01", ErrCorrupt(),
       "a list count larger than the message"},
  };
  for (const auto& c : cases) {
    std::string in = c.bytes.empty() ? "" : HexBytes(c.bytes);
    Reader r(ByteSource{in});
    Sample got;
    auto st = r.Read(got);
    ASSERT_FALSE(st.ok()) << c.why;
    EXPECT_TRUE(st.error().Is(c.want)) << c.why << ": " << st.error().text();
    auto again = r.Read(got);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().text(), st.error().text()) << "a failed stream stays failed";
  }
}

// Kinds are checked inside lists too: a list of integers sent for the list
// of rule records.
TEST(Reader, NestedKindsMustFit) {
  std::string bytes = HexBytes(
      "24 7F 03 01 01 06 \"Sample\" 01 FF 80 00 01 01 01 0B \"FailedRules\" 01 FF 82 00 00 00"
      " 13 FF 81 02 01 01 05 \"[]int\" 01 FF 82 00 01 04 00 00"
      " 06 FF 80 01 01 02 00");
  Reader r(ByteSource{bytes});
  Sample got;
  auto st = r.Read(got);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(ErrTypeMismatch())) << st.error().text();
}

// A peer's recursive type nested deeper than the reader follows.
TEST(Reader, DeepNestingIsRefused) {
  std::string in;
  // Type 64: record "Sample" {Query uint, Extra type 65}; 65: record "N" {Next 65}.
  in += HexBytes("1F 7F 03 01 01 06 \"Sample\" 01 FF 80 00 01 02 01 05 \"Query\" 01 06 00 01 05 \"Extra\" 01 FF 82 00 00 00");
  in += HexBytes("13 FF 81 03 01 01 01 \"N\" 01 FF 82 00 01 01 01 04 \"Next\" 01 FF 82 00 00 00");
  std::string value = HexBytes("FF 80 01 01 02");  // Query 1, then Extra
  for (int i = 0; i < 200; ++i) value += HexBytes("01");  // Next, Next, ...
  value += std::string(201, '\0');
  Encoder e;
  e.Uint(value.size());
  in += e.buf() + value;
  Reader r(ByteSource{in});
  Sample got;
  auto st = r.Read(got);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(ErrCorrupt())) << st.error().text();
}

// Element counts are charged per value: a message of a million one-byte
// records cannot become a million local records.
TEST(Reader, ElementBudget) {
  Sample s;
  s.FailedRules = std::vector<Rule>(kMaxElements + 1);
  std::string bytes = streamOf(s);
  Reader r(ByteSource{bytes});
  Sample got;
  auto st = r.Read(got);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(ErrTooLarge())) << st.error().text();
}

TEST(Reader, NonRecordValues) {
  std::string bytes = streamOf(uint64_t{300}, std::string("x"), std::vector<std::string>{"a", "b"});
  Reader r(ByteSource{bytes});
  uint64_t u = 0;
  std::string s;
  std::vector<std::string> l;
  ASSERT_TRUE(r.Read(u).ok());
  ASSERT_TRUE(r.Read(s).ok());
  ASSERT_TRUE(r.Read(l).ok());
  EXPECT_EQ(u, 300u);
  EXPECT_EQ(s, "x");
  EXPECT_EQ(l, (std::vector<std::string>{"a", "b"}));
}

// Every single-byte corruption of a valid stream either still reads or fails
// with one of the stream's errors; nothing crashes (the sanitizer builds
// check the memory side).
TEST(Reader, CorruptBytes) {
  Sample a = fullSample();
  a.Plan = core::Json::array({1, 2, 3});
  std::string good = streamOf(a, a);
  const core::Error* known[] = {&core::ErrEOF(),      &ErrCorrupt(),    &ErrUnexpectedEOF(),
                                &ErrTooLarge(),       &ErrTypeMismatch(), &ErrOutOfRange()};
  for (size_t i = 0; i < good.size(); ++i) {
    for (uint8_t x : {uint8_t{0x00}, uint8_t{0xFF}, uint8_t{0x80}, uint8_t{0x01}}) {
      std::string bad = good;
      bad[i] = static_cast<char>(x == 0x01 ? bad[i] ^ 0x01 : x);
      Reader r(ByteSource{bad});
      for (int k = 0; k < 3; ++k) {
        Sample got;
        auto st = r.Read(got);
        if (st.ok()) continue;
        bool listed = false;
        for (const auto* e : known) listed = listed || st.error().Is(*e);
        EXPECT_TRUE(listed) << "byte " << i << ": " << st.error().text();
        break;
      }
    }
  }
}

}  // namespace
}  // namespace recstream
