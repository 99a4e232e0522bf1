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
// The steady clock's reading at the same tick, the wall clock not stepped.
core::SteadyTime st(core::Duration d) { return core::SteadyTime(1'000s) + d; }

TEST(AutovacuumTracker, OneEventPerLevelPerRun) {
  AutovacuumTracker tr({{"info", 1min}, {"warn", 30min}}, /*host_id=*/7);
  const std::set<std::string> orders = {"public.orders"};
  // Simulated clean cycles once a second from 0 to 31 minutes.
  std::vector<std::pair<int64_t, api_client::Event>> got;
  for (int64_t s = 0; s <= 31 * 60; ++s) {
    for (auto& ev : tr.Advance(at(std::chrono::seconds(s)), st(std::chrono::seconds(s)), orders)) {
      got.emplace_back(s, ev);
    }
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
  EXPECT_TRUE(tr.Advance(at(1900s), st(1900s), {}).empty());
  EXPECT_EQ(tr.Tracked(), 0u);
  EXPECT_TRUE(tr.Advance(at(1960s), st(1960s), orders).empty());  // no event on the first tick
  auto again = tr.Advance(at(2020s), st(2020s), orders);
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
    tr.Advance(at(0s), st(0s), {"public.orders"});
    auto evs = tr.Advance(at(c.elapsed), st(c.elapsed), {"public.orders"});
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0].Message, "autovacuum for public.orders has been running for " + c.text);
  }
  AutovacuumTracker off({}, 1);
  EXPECT_FALSE(off.Enabled());
  off.Advance(at(0s), st(0s), {"public.orders"});
  EXPECT_TRUE(off.Advance(at(1h), st(1h), {"public.orders"}).empty());
  EXPECT_EQ(off.Tracked(), 0u);
}

// A cycle that was not clean does not advance the tracker: the caller skips
// Advance, so a worker missing from that cycle's (partial) set is kept.
TEST(AutovacuumTracker, SkippedCycleKeepsTheRun) {
  AutovacuumTracker tr({{"info", 1min}}, 1);
  tr.Advance(at(0s), st(0s), {"public.orders"});
  // 30 s: a failed cycle, Advance not called. 61 s: clean again.
  auto evs = tr.Advance(at(61s), st(61s), {"public.orders"});
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].Message, "autovacuum for public.orders has been running for 1m1s");
}

// Guards the wall clock stepped while a worker runs: set back, its elapsed
// time went negative and no event came until the clock had caught up; set
// back and forward again, the step forward counted as running time and every
// level was passed at once. The steady clock, which no step moves, measures.
TEST(AutovacuumTracker, WallClockStepsLeaveTheRunsTime) {
  struct Case {
    const char* name;
    int64_t back;     // the wall clock set back at 51 s
    int64_t forward;  // and forward again at 61 s (0: not)
  } cases[] = {
      {"back ten minutes", 600, 0},
      {"back a day", 86'400, 0},
      {"back a day, forward again", 86'400, 86'400},
      {"forward a day", 0, -86'400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AutovacuumTracker tr({{"info", 1min}, {"warn", 10min}}, 1);
    const std::set<std::string> orders = {"public.orders"};
    std::vector<std::pair<int64_t, api_client::Event>> got;
    for (int64_t s = 0; s <= 120; ++s) {
      int64_t wall = s;
      if (s >= 51) wall -= c.back;
      if (s >= 61) wall += c.forward;
      for (auto& ev : tr.Advance(at(std::chrono::seconds(wall)), st(std::chrono::seconds(s)), orders)) {
        got.emplace_back(s, ev);
      }
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, 60);
    EXPECT_EQ(got[0].second.Level, "info");
    EXPECT_EQ(got[0].second.Message, "autovacuum for public.orders has been running for 1m0s");
  }
}

TEST(AutovacuumTracker, AdvanceAndSendWaitsForRoom) {
  AutovacuumTracker tr({{"info", 1s}, {"warn", 2s}}, 1);
  core::Chan<api_client::Event> events(2);
  tr.AdvanceAndSend(at(0s), st(0s), {"a.b"}, events);
  tr.AdvanceAndSend(at(5s), st(5s), {"a.b"}, events);
  EXPECT_EQ(events.TryReceive()->Level, "info");
  EXPECT_EQ(events.TryReceive()->Level, "warn");
  tr.AdvanceAndSend(at(6s), st(6s), {"a.b"}, std::nullopt);  // no queue: nothing
}

TEST(VacuumAges, ReadEvery61TicksResendBetween) {
  VacuumAges ages(3);
  std::vector<int> reads;
  for (int i = 0; i < 130; ++i) {
    if (ages.ReadDue()) reads.push_back(i);
    ages.Next();
  }
  EXPECT_EQ(reads, (std::vector<int>{0, 61, 122}));
}

// Each read replaces an age, keeps it (a value not above 0) or, when the
// server has no vacuum on record (a statistics reset, crash recovery), drops
// it: the old age must not be re-sent for the rest of the run.
TEST(VacuumAges, EachReadReplacesKeepsOrDropsAnAge) {
  using O = std::optional<double>;
  struct Step {
    O vacuum_s, autovacuum_s;  // what the read found
    O want_vacuum_us, want_autovacuum_us;
  };
  const std::vector<Step> kSteps = {
      {std::nullopt, 0.0, std::nullopt, std::nullopt},  // not above 0: nothing to keep yet
      {std::nullopt, 90.0, std::nullopt, 90e6},
      {30.0, std::nullopt, 30e6, std::nullopt},          // autovacuum times reset
      {-1.0, 45.0, 30e6, 45e6},                          // not above 0: kept
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},  // pg_stat_reset()
      {12.0, 13.0, 12e6, 13e6},
  };
  VacuumAges v(3);
  for (uint32_t i = 0; i < kSteps.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& st = kSteps[i];
    v.Apply(st.vacuum_s, st.autovacuum_s);
    auto s = v.SampleAt(core::ts::Ts(10 + i));
    if (!st.want_vacuum_us && !st.want_autovacuum_us) {
      EXPECT_FALSE(s.has_value());
      continue;
    }
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->Timestamp.Seconds(), 10 + i);
    EXPECT_EQ(s->GetNumMetrics(), size_t{st.want_vacuum_us.has_value()} + st.want_autovacuum_us.has_value());
    if (st.want_vacuum_us) {
      EXPECT_EQ(s->Get(kSinceVacuum).Value, *st.want_vacuum_us);
    }
    if (st.want_autovacuum_us) {
      EXPECT_EQ(s->Get(kSinceAutovacuum).Value, *st.want_autovacuum_us);
    }
  }
}

TEST(VacuumAges, EachSendHandsOverItsOwnMap) {
  VacuumAges v(3);
  v.Apply(30.0, 90.0);
  auto s = v.SampleAt(core::ts::Ts(10));
  auto s2 = v.SampleAt(core::ts::Ts(11));
  ASSERT_TRUE(s.has_value() && s2.has_value());
  EXPECT_NE(s2->Points, s->Points);
  EXPECT_EQ(s->GetNumMetrics(), 2u);
}

}  // namespace
}  // namespace agents::ri_rizar_oreruru::vacuum
