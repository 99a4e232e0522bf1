// The link's records on the stream: MetricAgentData byte for byte, query
// samples with every field, the peer's range limits, and the
// connection-information reader.
#include "agents/common/ipc/records.h"

#include <gtest/gtest.h>

#include "recstream/hexbytes.h"
#include "recstream/reader.h"
#include "recstream/writer.h"

namespace agents::common::ipc {
namespace {

using recstream::testing::ByteSource;
using recstream::testing::Hex;
using recstream::testing::HexBytes;

// Pins the stream form of the link's records in both directions. Records are marshalled to bytes
// and compared with a golden text, or read back through a Reader and compared field by field;
// hand-written peer bytes exercise a value this side must refuse. The connection-information cases
// skip the stream and call the decoder on records built in place. A failed Marshal is reported
// here and yields an empty string, so the caller goes on and fails on its own comparison as well.
std::string written(const auto& v) {
  auto out = recstream::Marshal(v);
  EXPECT_TRUE(out.ok());
  return out.ok() ? *out : std::string();
}

// The whole stream is compared, including the type definition that precedes the value. Renaming,
// reordering or retyping a field therefore breaks this test even when both ends of this code still
// agree with each other.
TEST(Records, MetricAgentDataGolden) {
  EXPECT_EQ(Hex(written(MetricAgentData{MetricAgentDataType::kSetting, "log_min_duration_statement",
                                        "250"})),
            Hex(HexBytes("38 7F 03 01 01 0F \"MetricAgentData\" 01 FF 80 00"
                         " 01 03 01 04 \"Type\" 01 06 00 01 04 \"Name\" 01 0C 00 01 05 \"Value\" 01 0C 00 00 00"
                         " 26 FF 80 01 01 01 1A \"log_min_duration_statement\" 01 03 \"250\" 00")));
}

// Each field gets a value other than empty, zero or false, so a field lost on the way shows up as
// a difference. A field added to QuerySample needs a line here and one in expectSame, or the round
// trip does not check it.
api_client::QuerySample everyField() {
  api_client::QuerySample s;
  // Both the top and the lowest bit are set, so a detour through a double would lose the low bit.
  s.Query = 0x8000000000000001;
  s.Database = "shop";
  s.User = "app";
  s.Origin = "10.0.0.7:51234";
  s.ApplicationName = "psql";
  s.Host = 42;
  s.Ts = 1700000000;
  // 0.25 is exact in binary, which lets expectSame compare with plain equality.
  s.Latency = 0.25;
  s.Text = api_client::Bytes("select 1");
  s.Truncated = true;
  s.SampleError = "canceled";
  s.SampleWarnings = 3;
  s.Plan = "{\"Plan\":1}";
  s.FailedRules = std::vector<api_client::RuleResult>{{"len", "too long"}};
  s.ExplainError = api_client::ExplainError{-1, "E1", "no"};
  s.ConnectionId = "c1";
  s.Internal = {{"k", api_client::Bytes("v")}};
  s.TextEmptyReason = "none";
  return s;
}

// The ASSERT macros return from this helper only, not from the test that called it, so statements
// after a call still run.
void expectSame(const api_client::QuerySample& a, const api_client::QuerySample& b) {
  EXPECT_EQ(a.Query, b.Query);
  EXPECT_EQ(a.Database, b.Database);
  EXPECT_EQ(a.User, b.User);
  EXPECT_EQ(a.Origin, b.Origin);
  EXPECT_EQ(a.ApplicationName, b.ApplicationName);
  EXPECT_EQ(a.Host, b.Host);
  EXPECT_EQ(a.Ts, b.Ts);
  EXPECT_EQ(a.Latency, b.Latency);
  EXPECT_EQ(a.Text, b.Text);
  EXPECT_EQ(a.Truncated, b.Truncated);
  EXPECT_EQ(a.SampleError, b.SampleError);
  EXPECT_EQ(a.SampleWarnings, b.SampleWarnings);
  EXPECT_EQ(a.Plan, b.Plan);
  // Presence must match before the contents are compared: the branch below looks at a alone and
  // then dereferences b.
  ASSERT_EQ(a.FailedRules.has_value(), b.FailedRules.has_value());
  if (a.FailedRules) {
    // Equal sizes keep the index into b within range in the loop below.
    ASSERT_EQ(a.FailedRules->size(), b.FailedRules->size());
    for (size_t i = 0; i < a.FailedRules->size(); ++i) {
      EXPECT_EQ((*a.FailedRules)[i].Id, (*b.FailedRules)[i].Id);
      EXPECT_EQ((*a.FailedRules)[i].Message, (*b.FailedRules)[i].Message);
    }
  }
  ASSERT_EQ(a.ExplainError.has_value(), b.ExplainError.has_value());
  if (a.ExplainError) {
    EXPECT_EQ(a.ExplainError->Code, b.ExplainError->Code);
    EXPECT_EQ(a.ExplainError->CodeStr, b.ExplainError->CodeStr);
    EXPECT_EQ(a.ExplainError->Message, b.ExplainError->Message);
  }
  EXPECT_EQ(a.ConnectionId, b.ConnectionId);
  EXPECT_EQ(a.Internal, b.Internal);
  EXPECT_EQ(a.TextEmptyReason, b.TextEmptyReason);
}

TEST(Records, QuerySampleEveryField) {
  auto s = everyField();
  recstream::Reader r(ByteSource{written(s)});
  api_client::QuerySample got;
  auto st = r.Read(got);
  // Stops here on a read error, because comparing a half-filled sample would bury the real
  // message.
  ASSERT_TRUE(st.ok()) << st.error().text();
  expectSame(s, got);
}

// SampleWarnings is 32 bits on this side: a larger count is refused by name.
TEST(Records, SampleWarningsRange) {
  // A peer's QuerySample whose SampleWarnings is 1 << 32.
  std::string bytes = HexBytes(
      "2B 7F 03 01 01 0B \"QuerySample\" 01 FF 80 00 01 01 01 0E \"SampleWarnings\" 01 06 00 00 00"
      " 0A FF 80 01 FB 01 00 00 00 00 00");
  recstream::Reader r(ByteSource{bytes});
  api_client::QuerySample got;
  auto st = r.Read(got);
  // The refusal must be an error and not a narrowed value: the low 32 bits of 1 << 32 are 0, which
  // would pass for a sample without warnings.
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "value for \"SampleWarnings\" out of range");
}

// A value decodes only with exactly five newline-separated fields, and the record's name "h" lands
// second in the result. The first field must not be empty, while the second and third may be. The
// fourth takes the full unsigned 64-bit range; the fifth keeps its low 32 bits, so 4294967297,
// which is 2^32 + 1, gives 1.
TEST(Records, DecodeConninfo) {
  using C = MetricAgentData::Conninfo;
  struct Case {
    MetricAgentDataType type;
    std::string value;
    // A refused value is expected to give a default C, not a partly filled one.
    C want;
  } cases[] = {
      {MetricAgentDataType::kConninfo, "a\nb\nc\n18446744073709551615\n4294967297",
       C{"a", "h", "b", "c", 18446744073709551615ull, 1}},
      {MetricAgentDataType::kConninfo, "a\n\n\n0\n0", C{"a", "h", "", "", 0, 0}},
      {MetricAgentDataType::kConninfo, "a\nb\nc\n1\n+5", C{"a", "h", "b", "c", 1, 5}},
      {MetricAgentDataType::kSetting, "a\nb\nc\n1\n2", C{}},          // type 1
      {MetricAgentDataType::kConninfo, "a\nb\nc\n1", C{}},            // four fields
      {MetricAgentDataType::kConninfo, "a\nb\nc\n1\n2\n3", C{}},      // six fields
      {MetricAgentDataType::kConninfo, "\nb\nc\n1\n2", C{}},          // empty first
      {MetricAgentDataType::kConninfo, "a\nb\nc\n1\n-2", C{}},        // negative fifth
      {MetricAgentDataType::kConninfo, "a\nb\nc\nx\n2", C{}},         // non-numeric fourth
      {MetricAgentDataType::kConninfo, "a\nb\nc\n-1\n2", C{}},        // signed fourth
      {MetricAgentDataType::kConninfo, "a\nb\nc\n18446744073709551616\n2", C{}},  // above 64 bits
  };
  for (const auto& c : cases) {
    MetricAgentData d{c.type, "h", c.value};
    EXPECT_EQ(d.DecodeConninfo(), c.want) << c.value;
    EXPECT_EQ(d.IsConninfoImportant(), c.want.low != 0) << c.value;
    // The host depends on the type alone: a kConninfo record with a malformed value still gives
    // "h", and a kSetting record gives an empty string.
    EXPECT_EQ(d.DecodeConninfoHost(), c.type == MetricAgentDataType::kConninfo ? "h" : "");
  }
}

}  // namespace
}  // namespace agents::common::ipc
