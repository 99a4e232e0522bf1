// The uptime counter: starts at 1, discards the first tick.
#include "core/uptime/uptime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace core::uptime {
namespace {

TEST(Uptime, CounterDiscardsTheFirstTick) {
  Counter c;
  const uint32_t want[] = {1, 2, 3, 4};  // after 1, 2, 3, 4 ticks
  EXPECT_EQ(c.Get(), 1u);
  for (uint32_t w : want) {
    c.Tick();
    EXPECT_EQ(c.Get(), w);
  }
}

// Taken during static initialisation, next to the counter's own start.
const auto g_process_start = std::chrono::steady_clock::now();

TEST(Uptime, ProcessCounterCountsWholeSecondsFromTheSecondTick) {
  using namespace std::chrono_literals;
  if (std::chrono::steady_clock::now() - g_process_start < 500ms) {
    EXPECT_EQ(GetUptimeSeconds(), 1u) << "right after start";
  }
  std::this_thread::sleep_until(g_process_start + 2500ms);
  uint32_t v = GetUptimeSeconds();
  // Two ticks have come (the first discarded); a generous bound either way.
  EXPECT_GE(v, 2u);
  EXPECT_LE(v, 3u);
}

}  // namespace
}  // namespace core::uptime
