// The writer's output byte for byte: definitions ahead of the first value of
// a type on each stream, then values with empty fields left out.
#include "recstream/writer.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <vector>

#include "recstream/hexbytes.h"

namespace recstream {
namespace {

struct Setting {
  uint8_t Type = 0;
  std::string Name;
  std::string Value;
};

struct Inner {
  int64_t Code = 0;
  std::string Text;
};

struct Outer {
  std::vector<Inner> List;
  Inner Direct;
  std::optional<Inner> Ref;
  std::map<std::string, core::record::Bytes> Attrs;
  std::array<int32_t, 2> Pair{};
  core::Json Any;
};

}  // namespace

template <>
struct SchemaOf<Setting> {
  static const Schema<Setting>& Get() {
    static const Schema<Setting> s("MetricAgentData", Member("Type", &Setting::Type),
                                   Member("Name", &Setting::Name), Member("Value", &Setting::Value));
    return s;
  }
};
template <>
struct SchemaOf<Inner> {
  static const Schema<Inner>& Get() {
    static const Schema<Inner> s("Inner", Member("Code", &Inner::Code), Member("Text", &Inner::Text));
    return s;
  }
};
template <>
struct SchemaOf<Outer> {
  static const Schema<Outer>& Get() {
    static const Schema<Outer> s("Outer", Member("List", &Outer::List), Member("Direct", &Outer::Direct),
                                 Member("Ref", &Outer::Ref), Member("Attrs", &Outer::Attrs),
                                 Member("Pair", &Outer::Pair), Member("Any", &Outer::Any));
    return s;
  }
};

namespace {

using testing::Hex;
using testing::HexBytes;

// Collects each write as one message.
struct Sink {
  std::vector<std::string> writes;
  Writer::WriteFn fn() {
    return [this](const char* p, size_t n) {
      writes.emplace_back(p, n);
      return core::Ok();
    };
  }
};

constexpr const char* kSettingDefinition =
    "38 7F 03 01 01 0F \"MetricAgentData\" 01 FF 80 00"
    " 01 03 01 04 \"Type\" 01 06 00 01 04 \"Name\" 01 0C 00 01 05 \"Value\" 01 0C 00 00 00";

TEST(Writer, GoldenSettingRecord) {
  TypeNumbers numbers;
  Sink sink;
  Writer w(sink.fn(), numbers);
  ASSERT_TRUE(w.Write(Setting{1, "log_min_duration_statement", "250"}).ok());
  ASSERT_EQ(sink.writes.size(), 2u) << "definition and value, one write each";
  EXPECT_EQ(Hex(sink.writes[0]), Hex(HexBytes(kSettingDefinition)));
  EXPECT_EQ(Hex(sink.writes[1]),
            Hex(HexBytes("26 FF 80 01 01 01 1A \"log_min_duration_statement\" 01 03 \"250\" 00")));

  // The second value on the same stream goes without a definition.
  ASSERT_TRUE(w.Write(Setting{1, "log_min_duration_statement", "100"}).ok());
  ASSERT_EQ(sink.writes.size(), 3u);
  EXPECT_EQ(Hex(sink.writes[2]),
            Hex(HexBytes("26 FF 80 01 01 01 1A \"log_min_duration_statement\" 01 03 \"100\" 00")));

  // A new stream (a new connection) starts with the definition again, and the
  // type keeps its number.
  Sink sink2;
  Writer w2(sink2.fn(), numbers);
  ASSERT_TRUE(w2.Write(Setting{1, "x", "1"}).ok());
  ASSERT_EQ(sink2.writes.size(), 2u);
  EXPECT_EQ(Hex(sink2.writes[0]), Hex(HexBytes(kSettingDefinition)));
}

TEST(Writer, EmptyFieldsAreLeftOut) {
  struct Case {
    Setting v;
    const char* value_message;
  } cases[] = {
      // Empty Value: no field 2.
      {{1, "log_min_duration_statement", ""}, "21 FF 80 01 01 01 1A \"log_min_duration_statement\" 00"},
      // Type 0: the first field written is field 1, delta 02.
      {{0, "n", "v"}, "09 FF 80 02 01 \"n\" 01 01 \"v\" 00"},
      {{0, "", ""}, "03 FF 80 00"},
  };
  for (const auto& c : cases) {
    TypeNumbers numbers;
    Sink sink;
    Writer w(sink.fn(), numbers);
    ASSERT_TRUE(w.Write(c.v).ok());
    ASSERT_EQ(sink.writes.size(), 2u);
    EXPECT_EQ(Hex(sink.writes[1]), Hex(HexBytes(c.value_message))) << c.value_message;
  }
}

// Definitions come depth first: the record, then each field's type followed
// by the types inside it; fixed types are never defined.
TEST(Writer, DefinitionOrderIsDepthFirst) {
  TypeNumbers numbers;
  Sink sink;
  Writer w(sink.fn(), numbers);
  Outer o;
  o.Direct.Code = 5;
  ASSERT_TRUE(w.Write(o).ok());
  // Outer, []Inner, Inner, map[string][]uint8, [2]int32, then the value.
  ASSERT_EQ(sink.writes.size(), 6u);
  auto defined = [](const std::string& msg) {
    Decoder d(msg);
    (void)d.Uint();  // count
    return -d.Int();
  };
  // Numbers are given as descriptions are built: Outer, then its field types
  // in order ([]Inner, Inner, the map, the array).
  EXPECT_EQ(defined(sink.writes[0]), 64);  // Outer
  EXPECT_EQ(defined(sink.writes[1]), 65);  // []Inner
  EXPECT_EQ(defined(sink.writes[2]), 66);  // Inner, inside []Inner
  EXPECT_EQ(defined(sink.writes[3]), 67);  // map[string][]uint8
  EXPECT_EQ(defined(sink.writes[4]), 68);  // [2]int32
  // The value: the direct record is written although only it is set; the
  // array is always written; absent reference, empty list and map and the
  // empty slot are left out.
  EXPECT_EQ(Hex(sink.writes[5]),
            Hex(HexBytes("0B FF 80 02 01 0A 00 03 02 00 00 00")));
}

TEST(Writer, InterfaceSlots) {
  TypeNumbers numbers;
  Sink sink;
  Writer w(sink.fn(), numbers);
  Outer o;
  o.Any = "plan";
  ASSERT_TRUE(w.Write(o).ok());
  // Slot: name "string", type 6 (0C), byte count, then 00 and the text.
  EXPECT_EQ(Hex(sink.writes.back()),
            Hex(HexBytes("19 FF 80 02 00 03 02 00 00 01 06 \"string\" 0C 06 00 04 \"plan\" 00")));

  // A list of texts needs its list type defined first, in a message of its own.
  o.Any = core::Json::array({"a", "b"});
  size_t before = sink.writes.size();
  ASSERT_TRUE(w.Write(o).ok());
  ASSERT_EQ(sink.writes.size(), before + 2);

  // A JSON object cannot be carried: nothing is written, the stream goes on.
  o.Any = core::Json::object({{"k", 1}});
  before = sink.writes.size();
  auto st = w.Write(o);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(ErrUnsupported()));
  EXPECT_EQ(sink.writes.size(), before);
  o.Any = 3;
  EXPECT_TRUE(w.Write(o).ok());
}

// A write that fails ends the stream; a value too large for one message is
// refused before anything is written.
TEST(Writer, FailuresAndLimits) {
  TypeNumbers numbers;
  int calls = 0;
  Writer w(
      [&](const char*, size_t) -> core::Status {
        ++calls;
        return core::ErrnoError("write", EPIPE);
      },
      numbers);
  auto st = w.Write(Setting{1, "a", "b"});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(w.Write(Setting{1, "a", "b"}).ok());
  EXPECT_EQ(calls, 1) << "a failed stream must not be written again";

  Sink sink;
  Writer big(sink.fn(), numbers);
  auto st2 = big.Write(Setting{1, "big", std::string(kMaxMessage, 'x')});
  ASSERT_FALSE(st2.ok());
  EXPECT_TRUE(st2.error().Is(ErrTooLarge()));
  EXPECT_TRUE(sink.writes.empty()) << "nothing of a refused value may be written";
  // The definition was not sent, so the next value carries it.
  ASSERT_TRUE(big.Write(Setting{1, "a", "b"}).ok());
  EXPECT_EQ(sink.writes.size(), 2u);
}

}  // namespace
}  // namespace recstream
