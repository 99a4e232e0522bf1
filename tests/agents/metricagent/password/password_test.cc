// Monitoring-user passwords: length, alphabet, the byte-to-character map.
#include "agents/metricagent/password/password.h"

#include <gtest/gtest.h>

namespace agents::metricagent::password {
namespace {

TEST(Generate, LengthAndAlphabet) {
  auto empty = Generate(0);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "");
  auto p = Generate(16);
  ASSERT_TRUE(p.ok());
  ASSERT_EQ(p->size(), 16u);
  for (char c : *p) EXPECT_NE(kAlphabet.find(c), std::string_view::npos) << c;
  // 256 is a multiple of 64, so masking a byte to six bits favours no character.
  EXPECT_EQ(kAlphabet.size(), 64u);
}

TEST(FromBytes, LowSixBitsPickTheCharacter) {
  // Bits above the low six are dropped: 0x41 gives index 1 (b), 0x40 gives 0 (a), and 0xff gives
  // 63, as 0x3f does.
  const uint8_t bytes[] = {0x41, 0x00, 0x3f, 0xff, 0x40};
  EXPECT_EQ(FromBytes(bytes), "ba--a");
}

}  // namespace
}  // namespace agents::metricagent::password
