// The integer, float and text forms of the stream, byte for byte, and the
// cursor's refusal to read past its input.
#include "recstream/wire.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "recstream/hexbytes.h"

namespace recstream {
namespace {

using testing::Hex;
using testing::HexBytes;

TEST(Wire, UnsignedForms) {
  struct Case {
    uint64_t v;
    const char* bytes;
  } cases[] = {
      {0, "00"},
      {7, "07"},
      {127, "7F"},
      {128, "FF 80"},
      {255, "FF FF"},
      {256, "FE 01 00"},
      {0x10000, "FD 01 00 00"},
      {std::numeric_limits<uint64_t>::max(), "F8 FF FF FF FF FF FF FF FF"},
  };
  for (const auto& c : cases) {
    Encoder e;
    e.Uint(c.v);
    EXPECT_EQ(Hex(e.buf()), Hex(HexBytes(c.bytes))) << c.v;
    Decoder d(e.buf());
    EXPECT_EQ(d.Uint(), c.v);
    EXPECT_TRUE(d.AtEnd());
  }
}

TEST(Wire, SignedForms) {
  struct Case {
    int64_t v;
    const char* bytes;
  } cases[] = {
      {0, "00"},     {1, "02"},     {-1, "01"},       {64, "FF 80"},
      {-64, "7F"},   {-65, "FF 81"}, {63, "7E"},
      {std::numeric_limits<int64_t>::min(), "F8 FF FF FF FF FF FF FF FF"},
      {std::numeric_limits<int64_t>::max(), "F8 FF FF FF FF FF FF FF FE"},
  };
  for (const auto& c : cases) {
    Encoder e;
    e.Int(c.v);
    EXPECT_EQ(Hex(e.buf()), Hex(HexBytes(c.bytes))) << c.v;
    Decoder d(e.buf());
    EXPECT_EQ(d.Int(), c.v);
  }
}

TEST(Wire, FloatIsTheReversedPattern) {
  Encoder e;
  e.Float(17.0);
  EXPECT_EQ(Hex(e.buf()), "FE 31 40");
  for (double v : {0.0, -0.0, 1.5, -2.25e-300, 1e308, std::numeric_limits<double>::infinity()}) {
    Encoder f;
    f.Float(v);
    Decoder d(f.buf());
    double back = d.Float();
    EXPECT_EQ(std::signbit(back), std::signbit(v));
    EXPECT_EQ(back, v);
  }
}

// A count byte announcing nine value bytes (F7) or more is not an integer.
TEST(Wire, RefusesOverlongIntegers) {
  for (const char* bytes : {"F7 01 02 03 04 05 06 07 08 09", "80"}) {
    std::string in = HexBytes(bytes);
    Decoder d(in);
    try {
      (void)d.Uint();
      ADD_FAILURE() << bytes << " was read";
    } catch (const Failure& f) {
      EXPECT_TRUE(f.err.Is(ErrCorrupt())) << f.err.text();
    }
  }
}

// The cursor never reads past its input: a truncated integer, a text longer
// than what is left, an element count the rest cannot hold.
TEST(Wire, ShortInputFails) {
  struct Case {
    const char* bytes;
    int op;  // 0 uint, 1 string, 2 count
  } cases[] = {{"FE 01", 0}, {"", 0}, {"05 61 62", 1}, {"F8 FF FF FF FF FF FF FF FF", 1}, {"04 00 00", 2}};
  for (const auto& c : cases) {
    std::string in = HexBytes(c.bytes);
    Decoder d(in);
    try {
      if (c.op == 0) (void)d.Uint();
      if (c.op == 1) (void)d.String();
      if (c.op == 2) (void)d.Count(1);
      ADD_FAILURE() << c.bytes << " was read";
    } catch (const Failure& f) {
      EXPECT_TRUE(f.err.Is(ErrCorrupt())) << f.err.text();
    }
  }
}

}  // namespace
}  // namespace recstream
