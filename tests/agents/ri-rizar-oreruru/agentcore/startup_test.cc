// Pieces of the start-up that compute.
#include <gtest/gtest.h>

#include "agents/ri-rizar-oreruru/agentcore/startup.h"

#include <functional>

namespace agentcore = agents::ri_rizar_oreruru::agentcore;
namespace features = agents::features;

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

// The uploader's health is what the service shows for "Query Samples": every
// status of its check-in moves the feature.
TEST(UploaderCheckin, MirroredIntoQuerySamples) {
  features::Registry registry;
  auto samples = registry.Register("Query Samples", "Query samples");
  samples->SetState(features::kInitializing);
  agents::checkin::Table table;
  auto st = agentcore::StartUploaderCheckin(table, *samples);
  EXPECT_EQ(st->Name(), "sendQuerySamplesToAPI");
  EXPECT_EQ(table.Status("sendQuerySamplesToAPI"), "Started");
  auto state = [&] { return registry.Records().at(0).State; };
  struct Step {
    std::function<void()> report;
    const char* want;
  } steps[] = {
      {[&] { st->Ok(); }, "Ok"},
      {[&] { st->Error("upload failed"); }, "TemporaryFailure"},
      {[&] { st->Ok(); }, "Ok"},
      {[&] { st->Exit(); }, "Cancelled"},  // stored as "ExitedOK" after "OK"
  };
  for (const auto& s : steps) {
    s.report();
    EXPECT_EQ(state(), s.want);
  }
}

}  // namespace
