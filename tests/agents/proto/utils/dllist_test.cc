// The fixed-capacity list: operations, the recycling order and panic texts.
#include "agents/proto/utils/u64dllist/u64dllist.h"

#include <gtest/gtest.h>

#include "agents/proto/utils/stringdllist/stringdllist.h"
#include "core/panic.h"

namespace agents::proto::utils {
namespace {

using u64dllist::List;
using V = std::vector<uint64_t>;

// Runs fn and expects a panic with exactly `text`.
template <typename F>
void expectPanic(F fn, const char* text) {
  try {
    fn();
    ADD_FAILURE() << "no panic, wanted " << text;
  } catch (const core::PanicError& e) {
    EXPECT_STREQ(e.what(), text);
  }
}

// Front to back, using only Front/Next.
V order(const List& l) {
  V out;
  for (auto i = l.Front(); i != kNoIdx; i = l.Next(i)) out.push_back(l.Get(i));
  return out;
}

TEST(List, CapacityZeroPanics) {
  expectPanic([] { List l(0); }, "invalid list capacity");
  List one(1);
  EXPECT_TRUE(one.IsEmpty());
  EXPECT_EQ(one.PushBack(9), 0u);
  EXPECT_TRUE(one.IsFull());
}

TEST(List, PushWalkForce) {
  List l(3);
  EXPECT_EQ(l.PushBack(10), 0u);
  EXPECT_EQ(l.PushBack(20), 1u);
  EXPECT_EQ(l.PushBack(30), 2u);
  EXPECT_EQ(l.Front(), 0u);
  EXPECT_EQ(l.Back(), 2u);
  EXPECT_EQ(l.Next(2), kNoIdx);
  EXPECT_EQ(l.Prev(0), kNoIdx);
  EXPECT_EQ(l.Next(kNoIdx), kNoIdx);
  EXPECT_EQ(l.SpaceLeft(), 0);
  auto f = l.ForceBack(40);
  EXPECT_EQ(f, (List::Forced{0, 0, 10}));
  EXPECT_EQ(order(l), (V{20, 30, 40}));
  // Not full: a plain push, nothing evicted.
  List m(2);
  EXPECT_EQ(m.ForceBack(1), (List::Forced{0, kNoIdx, 0}));
}

TEST(List, MoveToBackOfFrontOnlyTurnsTheCircle) {
  List l(3);
  for (uint64_t v : {20, 30, 40}) l.PushBack(v);
  l.MoveToBack(l.Front());
  EXPECT_EQ(order(l), (V{30, 40, 20}));
  l.MoveToBack(l.Back());  // nothing
  EXPECT_EQ(order(l), (V{30, 40, 20}));
  l.MoveToFront(2);  // 40
  EXPECT_EQ(order(l), (V{40, 30, 20}));
  l.MoveToBack(1);  // 30, a middle node
  EXPECT_EQ(order(l), (V{40, 20, 30}));
  EXPECT_EQ(l.GetAllElements(), (V{40, 20, 30, 30, 20, 40}));
}

TEST(List, PushFrontAndForceFront) {
  List l(2);
  l.PushBack(1);
  l.PushFront(0);
  EXPECT_EQ(order(l), (V{0, 1}));
  auto f = l.ForceFront(5);  // evicts the back (1)
  EXPECT_EQ(f.evicted, 1u);
  EXPECT_EQ(order(l), (V{5, 0}));
}

TEST(List, RemoveRecyclesMostRecentlyFreedFirst) {
  List l(3);
  l.PushBack(1);
  l.PushBack(2);
  l.PushBack(3);
  EXPECT_EQ(l.Remove(0), 1u);  // the front: its next becomes the front
  EXPECT_EQ(l.Front(), 1u);
  EXPECT_EQ(l.Remove(2), 3u);
  EXPECT_EQ(l.PushBack(9), 2u);
  EXPECT_EQ(l.PushBack(8), 0u);
  EXPECT_EQ(l.GetAllElements(), (V{2, 9, 8, 8, 9, 2}));
}

TEST(List, RemoveOnlyNodeThenAgainPanics) {
  List l(2);
  auto i = l.PushBack(7);
  l.Remove(i);
  EXPECT_EQ(l.Front(), kNoIdx);
  EXPECT_EQ(l.Back(), kNoIdx);
  expectPanic([&] { l.Remove(i); }, "Remove and item not present");
  expectPanic([&] { l.Get(i); }, "Get with invalid idx");
  expectPanic([&] { l.Get(99); }, "Get with invalid idx");
}

TEST(List, MisuseIsAPanicNotACorruption) {
  List l(1);
  l.PushBack(1);
  expectPanic([&] { l.PushBack(2); }, "PushBack on a full list");
  List m(2);
  expectPanic([&] { m.MoveToBack(1); }, "MoveToBack with invalid idx");
}

// The node array grows with use: past its first reservations the indices are
// still handed out in order, a full list refuses, freed nodes are recycled
// before new ones, and Init starts again from index 0.
TEST(List, GrowsToCapacityWithTheSameIndices) {
  for (IdxType cap : {1u, 16u, 17u, 40u}) {
    List l(cap);
    for (IdxType i = 0; i < cap; ++i) ASSERT_EQ(l.PushBack(100 + i), i) << cap;
    EXPECT_TRUE(l.IsFull());
    expectPanic([&] { l.PushBack(1); }, "PushBack on a full list");
    EXPECT_EQ(l.Remove(cap / 2), 100 + cap / 2);
    EXPECT_EQ(l.PushBack(7), cap / 2);  // the freed node, not a new one
    l.Init();
    EXPECT_TRUE(l.IsEmpty());
    expectPanic([&] { l.Get(0); }, "Get with invalid idx");
    EXPECT_EQ(l.PushBack(5), 0u);
    if (cap > 1) {
      EXPECT_EQ(l.PushBack(6), 1u) << cap;
    }
  }
}

TEST(List, GetAllElements) {
  List l(3);
  for (uint64_t v : {1, 2, 3}) l.PushBack(v);
  EXPECT_EQ(l.GetAllElements(), (V{1, 2, 3, 3, 2, 1}));
  l.Init();
  EXPECT_TRUE(l.IsEmpty());
  EXPECT_TRUE(l.GetAllElements().empty());
}

TEST(StringList, EvictsTexts) {
  stringdllist::List l(2);
  l.PushBack("a");
  l.PushBack("b");
  auto f = l.ForceBack("c");
  EXPECT_EQ(f.evicted, "a");
  EXPECT_EQ(l.Get(f.idx), "c");
  EXPECT_EQ(l.GetAllElements(), (std::vector<std::string>{"b", "c", "c", "b"}));
}

}  // namespace
}  // namespace agents::proto::utils
