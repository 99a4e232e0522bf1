// Saturating sums and truncations: they stop at either end of their type.
#include "core/saturating.h"

#include <gtest/gtest.h>

namespace core {
namespace {

// Feeds pairs of operands to AddSaturating and doubles to TruncSaturating, and expects a result
// past an int64_t limit to stop at that limit. Mixed signs cannot overflow, so kMax + kMin is
// plainly -1.
TEST(AddSaturating, StopsAtEitherEnd) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    int64_t a, b, want;
  } cases[] = {
      {1, 2, 3},           {-5, 3, -2},          {kMax, 0, kMax},     {kMax, 1, kMax},
      {kMax - 1, 5, kMax}, {kMin, -1, kMin},     {kMin + 1, -9, kMin}, {kMax, kMin, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AddSaturating(c.a, c.b), c.want) << c.a << " + " << c.b;
  }
  // The same sum works on Duration, here with an operand in seconds: at max() one more second
  // changes nothing.
  EXPECT_EQ(AddSaturating(Duration::max(), std::chrono::seconds(1)), Duration::max());
  EXPECT_EQ(AddSaturating(Duration(-3), Duration(5)), Duration(2));
}

// 2^63 is one above kMax, so it already stops there, while -2^63 is kMin itself. NaN lies at
// neither end and gives 0.
TEST(TruncSaturating, TruncatesAndStopsAtEitherEnd) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    double x;
    int64_t want;
  } cases[] = {
      {0, 0},         {1.9, 1},       {-1.9, -1},     {0x1p62, int64_t{1} << 62},
      {0x1p63, kMax}, {-0x1p63, kMin}, {1e300, kMax}, {-1e300, kMin},
      {kInf, kMax},   {-kInf, kMin},  {std::nan(""), 0},
      {9223372036854774784.0, 9223372036854774784},  // the last double below 2^63
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TruncSaturating(c.x), c.want) << c.x;
  }
}

}  // namespace
}  // namespace core
