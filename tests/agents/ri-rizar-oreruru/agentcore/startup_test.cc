// Pieces of the start-up that compute.
#include <gtest/gtest.h>

#include "agents/ri-rizar-oreruru/agentcore/startup.h"

namespace agentcore = agents::ri_rizar_oreruru::agentcore;

namespace {

// max-query-slots raised from pg_stat_statements.max: m + m/10, capped.
TEST(MaxQuerySlots, Table) {
  struct Case {
    int64_t slots;
    std::string max;
    int64_t want;
  } cases[] = {
      {20000, "5000", 20000},   {20000, "50000", 55000}, {20000, "95000", 102400},
      {20000, "200000", 102400}, {20000, "lots", 20000}, {20000, " 50000 ", 55000},
      {20000, "20000", 20000},  {20000, "", 20000},      {20000, "-5", 20000},
  };
  for (const auto& c : cases) EXPECT_EQ(agentcore::AdjustQuerySlots(c.slots, c.max), c.want) << c.max;
}

}  // namespace
