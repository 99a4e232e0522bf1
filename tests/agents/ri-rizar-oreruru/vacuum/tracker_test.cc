// tracker_test.cc: autovacuum table keys, the long-running tracker over
// simulated activity cycles, and the vacuum-age poller's tick rule.
#include <gtest/gtest.h>

#include "agents/ri-rizar-oreruru/vacuum/vacuum.h"

namespace agents::ri_rizar_oreruru::vacuum {
namespace {

using namespace std::chrono_literals;

TEST(AutovacuumTableKey, WorkerTexts) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> kCases = {
      {"autovacuum: VACUUM ANALYZE public.orders", "public.orders"},
      {"autovacuum: VACUUM pg_toast.pg_toast_2619 (to prevent wraparound)", "pg_toast.pg_toast_2619"},
      {"autovacuum: ANALYZE public.orders", "public.orders"},
      {"autovacuum: VACUUM ANALYZE Public.ORDERS", "public.orders"},
      {"AUTOVACUUM: VACUUM ANALYZE PUBLIC.ORDERS", "public.orders"},
      {"autovacuum: VACUUM public.orders (to prevent wraparound)", "public.orders"},
      {"autovacuum: VACUUM ANALYZE Größe.ÄPFEL", "größe.äpfel"},  // not ASCII
      {"autovacuum: BRIN summarize public.orders_brin_idx 42", std::nullopt},  // index operation
      {"autovacuum: VACUUM orders", std::nullopt},              // no schema
      {"autovacuum: VACUUM a.b.c", std::nullopt},
      {"autovacuum: VACUUM .orders", std::nullopt},
      {"autovacuum: VACUUM public.", std::nullopt},
      {"autovacuum: ", std::nullopt},
      // A blank in a name: the part before it would name another table.
      {"autovacuum: VACUUM public.Big Two", std::nullopt},
      {"autovacuum: VACUUM ANALYZE public.Big Two", std::nullopt},
      {"autovacuum: VACUUM public.Big Two (to prevent wraparound)", std::nullopt},
      {"autovacuum: VACUUM my schema.orders", std::nullopt},
      {"VACUUM public.orders", std::nullopt},                   // a manual vacuum
      {"select 1", std::nullopt},
  };
  for (const auto& [text, want] : kCases) EXPECT_EQ(AutovacuumTableKey(text), want) << text;
}

TEST(LowerText, Utf8AndInvalidBytes) {
  EXPECT_EQ(LowerText("ÄÖÜ ΣΑΣ Привет ABC"), "äöü σασ привет abc");
  EXPECT_EQ(LowerText(std::string("A\xff" "B\xc3", 4)), std::string("a\xff" "b\xc3", 4));
}

core::WallTime at(core::Duration d) { return core::WallTime(1'700'000'000s) + d; }

TEST(AutovacuumTracker, OneEventPerLevelPerRun) {
  AutovacuumTracker tr({{"info", 1min}, {"warn", 30min}}, /*host_id=*/7);
  const std::set<std::string> orders = {"public.orders"};
  // Simulated clean cycles once a second from 0 to 31 minutes.
  std::vector<std::pair<int64_t, api_client::Event>> got;
  for (int64_t s = 0; s <= 31 * 60; ++s) {
    for (auto& ev : tr.Advance(at(std::chrono::seconds(s)), orders)) got.emplace_back(s, ev);
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, 60);
  EXPECT_EQ(got[0].second.Level, "info");
  EXPECT_EQ(got[0].second.Type, "Long-running autovacuum");
  EXPECT_EQ(got[0].second.Message, "autovacuum for public.orders has been running for 1m0s");
  EXPECT_EQ(got[0].second.Start, 1'700'000'060u);
  EXPECT_EQ(got[0].second.Host, 7u);
  EXPECT_EQ(got[0].second.UUID.size(), 32u);
  EXPECT_EQ(got[1].first, 1800);
  EXPECT_EQ(got[1].second.Level, "warn");
  EXPECT_EQ(got[1].second.Message, "autovacuum for public.orders has been running for 30m0s");

  // The worker ends (missing from one clean cycle) and restarts: from scratch.
  EXPECT_TRUE(tr.Advance(at(1900s), {}).empty());
  EXPECT_EQ(tr.Tracked(), 0u);
  EXPECT_TRUE(tr.Advance(at(1960s), orders).empty());  // no event on the first tick
  auto again = tr.Advance(at(2020s), orders);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].Level, "info");
}

TEST(AutovacuumTracker, MessagesAndDisabled) {
  struct Case {
    core::Duration elapsed;
    std::string text;
  };
  const std::vector<Case> kCases = {{90s, "1m30s"}, {1h, "1h0m0s"}, {61500ms, "1m1.5s"}};
  for (const auto& c : kCases) {
    AutovacuumTracker tr({{"crit", 1s}}, 1);
    tr.Advance(at(0s), {"public.orders"});
    auto evs = tr.Advance(at(c.elapsed), {"public.orders"});
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0].Message, "autovacuum for public.orders has been running for " + c.text);
  }
  AutovacuumTracker off({}, 1);
  EXPECT_FALSE(off.Enabled());
  off.Advance(at(0s), {"public.orders"});
  EXPECT_TRUE(off.Advance(at(1h), {"public.orders"}).empty());
  EXPECT_EQ(off.Tracked(), 0u);
}

// A cycle that was not clean does not advance the tracker: the caller skips
// Advance, so a worker missing from that cycle's (partial) set is kept.
TEST(AutovacuumTracker, SkippedCycleKeepsTheRun) {
  AutovacuumTracker tr({{"info", 1min}}, 1);
  tr.Advance(at(0s), {"public.orders"});
  // 30 s: a failed cycle, Advance not called. 61 s: clean again.
  auto evs = tr.Advance(at(61s), {"public.orders"});
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].Message, "autovacuum for public.orders has been running for 1m1s");
}

TEST(AutovacuumTracker, AdvanceAndSendWaitsForRoom) {
  AutovacuumTracker tr({{"info", 1s}, {"warn", 2s}}, 1);
  core::Chan<api_client::Event> events(2);
  tr.AdvanceAndSend(at(0s), {"a.b"}, events);
  tr.AdvanceAndSend(at(5s), {"a.b"}, events);
  EXPECT_EQ(events.TryReceive()->Level, "info");
  EXPECT_EQ(events.TryReceive()->Level, "warn");
  tr.AdvanceAndSend(at(6s), {"a.b"}, std::nullopt);  // no queue: nothing
}

TEST(VacuumAges, ReadEvery61TicksResendBetween) {
  VacuumAges ages(3);
  std::vector<int> reads;
  for (int i = 0; i < 130; ++i) {
    if (ages.ReadDue()) reads.push_back(i);
    ages.Next();
  }
  EXPECT_EQ(reads, (std::vector<int>{0, 61, 122}));

  VacuumAges v(3);
  EXPECT_FALSE(v.SampleAt(core::ts::Ts(10)).has_value());
  v.Apply(std::nullopt, 0.0);  // not above 0: ignored
  EXPECT_FALSE(v.SampleAt(core::ts::Ts(10)).has_value());
  v.Apply(std::nullopt, 90.0);
  auto s = v.SampleAt(core::ts::Ts(10));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->GetNumMetrics(), 1u);
  EXPECT_EQ(s->Get(kSinceAutovacuum).Value, 90'000'000);
  v.Apply(30.0, std::nullopt);  // the autovacuum age stays
  auto s2 = v.SampleAt(core::ts::Ts(11));
  EXPECT_EQ(s2->Get(kSinceVacuum).Value, 30'000'000);
  EXPECT_EQ(s2->Get(kSinceAutovacuum).Value, 90'000'000);
  EXPECT_EQ(s2->Timestamp.Seconds(), 11u);
  EXPECT_NE(s2->Points, s->Points);  // each send hands over its own map
  EXPECT_EQ(s->GetNumMetrics(), 1u);
}

}  // namespace
}  // namespace agents::ri_rizar_oreruru::vacuum
