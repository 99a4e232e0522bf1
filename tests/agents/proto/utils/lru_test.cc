// The LRU sets over the fixed-capacity list.
#include "agents/proto/utils/u64lru/u64lru.h"

#include <gtest/gtest.h>

#include "agents/proto/utils/stringlru/stringlru.h"

namespace agents::proto::utils {
namespace {

using u64lru::Lru;

// A repeated push counts as use: pushing 5 again moves it ahead of 6 without growing the set, so 7
// pushes out 6 rather than 5. String lists the newest value first.
TEST(Lru, PushRefreshEvict) {
  Lru s(2);
  EXPECT_EQ(s.Push(5), (Lru::Pushed{0, kAdded}));
  EXPECT_EQ(s.Push(6), (Lru::Pushed{0, kAdded}));
  EXPECT_EQ(s.Push(5), (Lru::Pushed{0, kRefreshed}));  // 6 is now the oldest
  EXPECT_EQ(s.Push(7), (Lru::Pushed{6, kEvicted}));
  EXPECT_EQ(s.String(), "7 5");
  EXPECT_FALSE(s.Exists(6));
  EXPECT_EQ(s.Len(), 2);
  EXPECT_EQ(s.Cap(), 2);
}

// A failed Evict or Refresh must neither insert the value nor disturb the order, which the
// unchanged "2 1" shows.
TEST(Lru, UnknownValuesChangeNothing) {
  Lru s(3);
  s.Push(1);
  s.Push(2);
  EXPECT_FALSE(s.Evict(9));
  EXPECT_FALSE(s.Refresh(9));
  EXPECT_EQ(s.String(), "2 1");
  EXPECT_TRUE(s.Refresh(1));
  EXPECT_EQ(s.String(), "1 2");
  EXPECT_TRUE(s.Evict(1));
  EXPECT_EQ(s.String(), "2");
  EXPECT_EQ(s.Push(3).status, kAdded);
  s.Init();
  EXPECT_EQ(s.String(), "");
  EXPECT_EQ(s.Len(), 0);
}

TEST(Lru, ManyPushesKeepTheNewest) {
  Lru s(100);
  for (uint64_t i = 1; i <= 10'000; ++i) s.Push(i);
  EXPECT_EQ(s.Len(), 100);
  EXPECT_TRUE(s.Exists(10'000));
  // The oldest survivor: 10,000 - 100 + 1 = 9,901. The last push evicted 9,900.
  EXPECT_TRUE(s.Exists(9'901));
  EXPECT_FALSE(s.Exists(9'900));
}

TEST(StringLru, Texts) {
  stringlru::Lru s(1);
  EXPECT_EQ(s.Push("a"), (stringlru::Lru::Pushed{"", kAdded}));
  // With one slot, a repeat in a full set must refresh its own entry, not evict it.
  EXPECT_EQ(s.Push("a"), (stringlru::Lru::Pushed{"", kRefreshed}));
  EXPECT_EQ(s.Push("b"), (stringlru::Lru::Pushed{"a", kEvicted}));
  EXPECT_TRUE(s.Exists("b"));
}

}  // namespace
}  // namespace agents::proto::utils
