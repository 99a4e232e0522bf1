// The largest of several durations.
#include "core/timeutil/timeutil.h"

#include <gtest/gtest.h>

namespace core::timeutil {
namespace {

using namespace std::chrono_literals;

TEST(Timeutil, MaxDuration) {
  EXPECT_EQ(MaxDuration(5s), Duration(5s));
  EXPECT_EQ(MaxDuration(1s, 3s, 2s), Duration(3s));
  EXPECT_EQ(MaxDuration(-1s, -2s), Duration(-1s));
  EXPECT_EQ(MaxDuration(1ms, 1min, 59s), Duration(1min));
  const Duration more[] = {4s, 9s};
  EXPECT_EQ(MaxDuration(8s, more), Duration(9s));
}

}  // namespace
}  // namespace core::timeutil
