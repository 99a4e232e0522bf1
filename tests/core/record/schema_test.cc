// schema_test.cc: the field tables in both directions, on a record with every
// supported kind of field.
#include "core/record/schema.h"

#include <gtest/gtest.h>

#include <cmath>

namespace core::record {
namespace {

struct Inner {
  std::string Id;
  std::string Note;
};
const Schema<Inner>& RecordSchema(const Inner*) {
  static const Schema<Inner> s("Inner", Field("id", &Inner::Id),
                               Field("note", &Inner::Note, kOmitEmpty));
  return s;
}

struct Sample {
  uint64_t Query = 0;
  uint32_t Ts = 0;
  int64_t Code = 0;
  uint8_t Small = 0;
  double Latency = 0;
  bool Truncated = false;
  std::string Name;
  Bytes Text;
  std::optional<std::string> Display;
  std::optional<std::vector<Inner>> Rules;
  std::optional<std::map<std::string, std::string>> Options;
  std::vector<uint64_t> Ids;
  std::optional<Inner> Error;
  Json Plan;
  RawJson Objects;
  std::map<std::string, Bytes> Internal;
  std::string Reason;
};
const Schema<Sample>& RecordSchema(const Sample*) {
  static const Schema<Sample> s(
      "Sample", Field("query", &Sample::Query, kDecimalString, "Query"),
      Field("ts", &Sample::Ts, 0, "Ts"), Field("code", &Sample::Code, 0, "Code"),
      Field("small", &Sample::Small, kOmitEmpty, "Small"),
      Field("latency", &Sample::Latency, 0, "Latency"),
      Field("truncated", &Sample::Truncated, 0, "Truncated"),
      Field("name", &Sample::Name, kOmitEmpty, "Name"), Field("text", &Sample::Text, 0, "Text"),
      Field("display", &Sample::Display, kOmitEmpty, "Display"),
      Field("Rules", &Sample::Rules, 0, "Rules"),
      Field("options", &Sample::Options, kOmitEmpty, "Options"),
      Field("ids", &Sample::Ids, kOmitEmpty, "Ids"),
      Field("error", &Sample::Error, kOmitEmpty, "Error"),
      Field("plan", &Sample::Plan, kOmitEmpty, "Plan"),
      Field("objects", &Sample::Objects, kOmitEmpty, "Objects"),
      Field("internal", &Sample::Internal, kNeverWritten, "Internal"),
      Field("reason", &Sample::Reason, kOmitEmpty, "Reason"));
  return s;
}

std::string enc(const Sample& s, Form f = Form::kService) {
  auto r = Encode(s, f);
  EXPECT_TRUE(r.ok()) << r.error().text();
  return r.ok() ? *r : std::string();
}

TEST(SchemaTest, EmptyRecordWritesOnlyMembersWithoutOmission) {
  EXPECT_EQ(enc(Sample{}),
            R"({"query":"0","ts":0,"code":0,"latency":0,"truncated":false,"text":"","Rules":null})");
}

TEST(SchemaTest, FullRecordInDeclaredOrder) {
  Sample s;
  s.Query = 18446744073709551615u;
  s.Ts = 4294967295u;
  s.Code = -5;
  s.Small = 255;
  s.Latency = 0.25;
  s.Truncated = true;
  s.Name = "n";
  s.Text = "select 1";
  s.Display = "";
  s.Rules = std::vector<Inner>{{"r1", ""}, {"r2", "why"}};
  s.Options = std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}};
  s.Ids = {1, 2};
  s.Error = Inner{"e", ""};
  s.Plan = "plan text";
  s.Objects.text = "[1, 2]";
  s.Internal = {{"k", "v"}};
  s.Reason = "r";
  EXPECT_EQ(enc(s),
            R"({"query":"18446744073709551615","ts":4294967295,"code":-5,"small":255,"latency":0.25,)"
            R"("truncated":true,"name":"n","text":"c2VsZWN0IDE=","display":"",)"
            R"("Rules":[{"id":"r1"},{"id":"r2","note":"why"}],"options":{"a":"1","b":"2"},)"
            R"("ids":[1,2],"error":{"id":"e"},"plan":"plan text","objects":[1,2],"reason":"r"})");
}

// An absent list is null, an empty one []: callers rely on the difference
// (a sample without failed rules says null), and an empty optional map or list
// under the omission rule is left out like an absent one.
TEST(SchemaTest, EmptyVersusAbsent) {
  Sample s;
  s.Rules = std::vector<Inner>{};
  s.Options = std::map<std::string, std::string>{};
  EXPECT_EQ(enc(s),
            R"({"query":"0","ts":0,"code":0,"latency":0,"truncated":false,"text":"","Rules":[]})");
}

TEST(SchemaTest, NonFiniteFloatFailsTheWholeRecord) {
  Sample s;
  s.Latency = std::nan("");
  auto r = Encode(s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "json: unsupported value: NaN");
  std::vector<Sample> list(2);
  list[1].Latency = -INFINITY;
  EXPECT_FALSE(Encode(list).ok());
}

TEST(SchemaTest, FieldNameFormWritesEverything) {
  Sample s;
  s.Query = 7;
  s.Internal = {{"k", "v"}};
  EXPECT_EQ(enc(s, Form::kFieldNames),
            R"({"Query":7,"Ts":0,"Code":0,"Small":0,"Latency":0,"Truncated":false,"Name":"",)"
            R"("Text":"","Display":null,"Rules":null,"Options":null,"Ids":[],"Error":null,)"
            R"("Plan":null,"Objects":null,"Internal":{"k":"dg=="},"Reason":""})");
  Sample back;
  ASSERT_TRUE(Decode(enc(s, Form::kFieldNames), back, Form::kFieldNames).ok());
  EXPECT_EQ(back.Query, 7u);
  EXPECT_EQ(back.Internal.at("k"), "v");
}

TEST(SchemaTest, RoundTrip) {
  Sample s;
  s.Query = 18446744073709551615u;
  s.Ts = 9;
  s.Code = -1;
  s.Latency = 1.5e-7;
  s.Text = std::string("\x00\xff", 2);
  s.Display = "d";
  s.Rules = std::vector<Inner>{{"r", "m"}};
  s.Options = std::map<std::string, std::string>{{"k", "v"}};
  s.Plan = Json::parse(R"({"b":1,"a":[true]})");
  s.Objects.text = R"({"z":1,"a":2})";
  Sample back;
  ASSERT_TRUE(Decode(enc(s), back).ok());
  EXPECT_EQ(enc(back), enc(s));
  EXPECT_EQ(back.Objects.text, R"({"z":1,"a":2})");  // raw text keeps its member order
}

TEST(SchemaTest, ReadingRules) {
  Sample s;
  s.Name = "keep";
  s.Ts = 3;
  // Unknown keys ignored, null leaves a field unchanged, a key differing only
  // in case matches, trailing bytes after the value are ignored.
  ASSERT_TRUE(Decode(R"({"NAME":null,"TS":5,"unknown":{"x":[1]},"Truncated":true} trailing)", s).ok());
  EXPECT_EQ(s.Name, "keep");
  EXPECT_EQ(s.Ts, 5u);
  EXPECT_TRUE(s.Truncated);
  // Two members naming one field: the later one is read last.
  Sample t;
  ASSERT_TRUE(Decode(R"({"name":"exact","Name":"folded"})", t).ok());
  EXPECT_EQ(t.Name, "folded");
  Sample u;
  ASSERT_TRUE(Decode(R"({"rules":[{"ID":"x"}]})", u).ok());
  ASSERT_TRUE(u.Rules.has_value());
  EXPECT_EQ((*u.Rules)[0].Id, "x");
  // Top-level null changes nothing.
  Sample v;
  v.Name = "n";
  ASSERT_TRUE(Decode("null", v).ok());
  EXPECT_EQ(v.Name, "n");
}

struct Twin {
  int64_t Lower = 0;
  int64_t Upper = 0;
};
const Schema<Twin>& RecordSchema(const Twin*) {
  static const Schema<Twin> s("Twin", Field("key", &Twin::Lower), Field("Key", &Twin::Upper));
  return s;
}

// Keys that differ only in case: an exact match wins over an earlier field
// that matches only when case is ignored.
TEST(SchemaTest, ExactKeyMatchPreferred) {
  Twin a;
  ASSERT_TRUE(Decode(R"({"Key":1})", a).ok());
  EXPECT_EQ(a.Lower, 0);
  EXPECT_EQ(a.Upper, 1);
  Twin b;
  ASSERT_TRUE(Decode(R"({"KEY":2})", b).ok());
  EXPECT_EQ(b.Lower, 2);
  EXPECT_EQ(b.Upper, 0);
}

TEST(SchemaTest, DecimalStringIdsOnly) {
  Sample s;
  ASSERT_TRUE(Decode(R"({"query":"18446744073709551615"})", s).ok());
  EXPECT_EQ(s.Query, 18446744073709551615u);
  for (const char* bad : {R"({"query":18446744073709551615})", R"({"query":"18446744073709551616"})",
                          R"({"query":"-1"})", R"({"query":"+1"})", R"({"query":""})",
                          R"({"query":" 1"})", R"({"query":"1e3"})", R"({"query":true})"}) {
    Sample t;
    t.Query = 42;
    auto st = Decode(bad, t);
    EXPECT_FALSE(st.ok()) << bad;
    EXPECT_EQ(t.Query, 42u) << bad;
  }
}

TEST(SchemaTest, WrongKindsAndRangesAreErrors) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"ts":4294967296})", "json: cannot read number 4294967296 into Sample.ts of type uint32"},
      {R"({"ts":-1})", "json: cannot read number -1 into Sample.ts of type uint32"},
      {R"({"ts":1.5})", "json: cannot read number 1.5 into Sample.ts of type uint32"},
      {R"({"small":256})", "json: cannot read number 256 into Sample.small of type uint8"},
      {R"({"code":"1"})", "json: cannot read string into Sample.code of type int64"},
      {R"({"name":1})", "json: cannot read number into Sample.name of type string"},
      {R"({"text":"not base64!"})", "json: illegal base64 data in Sample.text"},
      {R"({"Rules":{}})", "json: cannot read object into Sample.Rules of type list"},
      {R"([1])", "json: cannot read array into Sample of type Sample"},
  };
  for (const auto& c : cases) {
    Sample s;
    auto st = Decode(c.text, s);
    ASSERT_FALSE(st.ok()) << c.text;
    EXPECT_EQ(st.error().text(), c.error);
  }
  // The other members are still read; the first error is returned.
  Sample s;
  auto st = Decode(R"({"ts":"x","name":"still read","code":"y"})", s);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(s.Name, "still read");
  EXPECT_NE(st.error().text().find("Sample.ts"), std::string::npos);
  // Syntax errors and empty input.
  EXPECT_FALSE(Decode("", s).ok());
  EXPECT_FALSE(Decode("{\"ts\":", s).ok());
}

// A hostile answer of nested brackets must fail cleanly instead of recursing
// through the parser, the value copy and the writer until the stack ends.
TEST(SchemaTest, DeepNestingRefused) {
  std::string deep(200000, '[');
  Sample s;
  auto st = Decode(R"({"plan":)" + deep + "}", s);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "json: exceeded max depth");
  std::string ok = std::string(kMaxDepth - 1, '[') + std::string(kMaxDepth - 1, ']');
  ASSERT_TRUE(Decode(R"({"plan":)" + ok + "}", s).ok());
  EXPECT_TRUE(Encode(s).ok());
  // Brackets inside strings and after the first value do not count.
  EXPECT_TRUE(Decode(R"({"name":"[[[[[["} )" + deep, s).ok());
  EXPECT_TRUE(CheckDepth("1 " + deep).ok());
}

// The parser skips a UTF-8 byte order mark before the value, so the depth
// check must look past it too: an answer starting with one was let through
// unchecked and its brackets recursed through the value copy to the end of
// the stack.
TEST(SchemaTest, DeepNestingRefusedAfterByteOrderMark) {
  const std::string bom = "\xEF\xBB\xBF";
  std::string deep = std::string(200000, '[') + std::string(200000, ']');
  Sample s;
  auto st = Decode(bom + R"({"plan":)" + deep + "}", s);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "json: exceeded max depth");
  EXPECT_FALSE(CheckDepth(bom + deep).ok());
  // A mark before a value of legal depth still reads as the parser reads it.
  ASSERT_TRUE(Decode(bom + R"({"name":"with mark","plan":[[1]]})", s).ok());
  EXPECT_EQ(s.Name, "with mark");
  // Only a leading, complete mark is skipped.
  EXPECT_TRUE(CheckDepth("\xEF\xBB" + deep).ok());
}

// A number too large for a double must not come back as an infinity that the
// writer would then refuse.
TEST(SchemaTest, FloatOverflowIsAReadError) {
  Sample s;
  EXPECT_FALSE(Decode(R"({"latency":1e400})", s).ok());
  EXPECT_FALSE(Decode(R"({"plan":[-1e400]})", s).ok());
  EXPECT_TRUE(Encode(s).ok());
}

TEST(SchemaTest, PlainValuesAndMaps) {
  std::map<std::string, std::string> m{{"old", "1"}};
  ASSERT_TRUE(Decode(R"({"a":"x","b":null})", m).ok());
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"a", "x"}, {"b", ""}, {"old", "1"}}));
  EXPECT_FALSE(Decode(R"({"a":1})", m).ok());
  auto text = Encode(std::map<std::string, int64_t>{{"b<", 2}, {"a", 1}});
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"({"a":1,"b\u003c":2})");
  EXPECT_EQ(*Encode(std::string("x")), R"("x")");
}

}  // namespace
}  // namespace core::record
