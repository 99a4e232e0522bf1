// The last-seen sketch with certainty.
#include "core/stats/sketch/lastseen32p/lastseen32p.h"

#include <gtest/gtest.h>

namespace core::stats::sketch::lastseen32p {
namespace {

// Checks a last-seen sketch that pairs each time with how sure the match is. Time 0 is stored as
// 1, and a time older than the latest one is raised to it, so key 3 updated at 50 reads back as
// 100.
TEST(LastSeen32p, StoredTimesNeverGoBack) {
  auto s = NewSketch(1000);
  EXPECT_EQ(s->Update(1, 0), kNeverSeen);
  auto st = s->GetStats();
  EXPECT_EQ(st.first_value, 1u);
  EXPECT_EQ(st.last_value, 1u);
  EXPECT_EQ(s->Lookup(1), (Seen{1, kDefinitelySeen}));
  s->Update(2, 100);
  s->Update(3, 50);
  EXPECT_EQ(s->Lookup(3), (Seen{100, kDefinitelySeen}));
  EXPECT_EQ(s->GetStats().last_value, 100u);
}

TEST(LastSeen32p, LookupAndUpdateAnswersFromBefore) {
  auto s = NewSketch(1000);
  EXPECT_EQ(s->LookupAndUpdate(9, 10), (Seen{0, kNeverSeen}));
  EXPECT_EQ(s->LookupAndUpdate(9, 20), (Seen{10, kDefinitelySeen}));
  EXPECT_EQ(s->Lookup(9), (Seen{20, kDefinitelySeen}));
  EXPECT_EQ(s->GetStats().used_lower, 1u);
}

// m and 2 * m leave remainder 0 in every row, so 2 * m finds its cells filled by another key and
// can only be reported as perhaps seen.
TEST(LastSeen32p, PerhapsSeenGivesTheOldestTime) {
  auto s = NewSketch(0);
  const uint64_t m = 2ull * 3 * 5 * 7 * 11 * 13 * 17;
  s->Update(m, 10);
  EXPECT_EQ(s->Lookup(2 * m), (Seen{10, kPerhapsSeen}));
  EXPECT_EQ(s->Update(2 * m, 30), kPerhapsSeen);
  EXPECT_EQ(s->GetStats().used_upper, 2u);
}

TEST(LastSeen32p, CountDistinctAndReset) {
  auto s = NewSketch(10'000);
  s->Update(1, 10);
  s->Update(2, 20);
  s->Update(3, 30);
  EXPECT_EQ(s->CountDistinct(0), 3u);
  EXPECT_EQ(s->CountDistinct(15), 2u);
  // Reset also forgets the latest time, otherwise 7 would be raised to 30.
  s->Reset();
  EXPECT_EQ(s->GetStats().first_value, 0u);
  s->Update(4, 7);
  EXPECT_EQ(s->GetStats().first_value, 7u);
}

}  // namespace
}  // namespace core::stats::sketch::lastseen32p
