// store_test.cc: the settings store: merging, copies, and readers that wait
// for the first store, a deadline or the shut-down.
#include "agents/ri-rizar-oreruru/showall/store.h"

#include <thread>

#include <gtest/gtest.h>

namespace agents::ri_rizar_oreruru::showall {
namespace {

TEST(SettingsStore, MergesAndHandsOutCopies) {
  Store s;
  s.SetVars({});  // an empty map opens nothing
  EXPECT_FALSE(s.Ready());
  s.SetVars({{"a", "1"}, {"b", "2"}});
  s.SetVars({{"b", "3"}});  // a setting missing later keeps its last value
  auto v = s.GetVars(core::Context::Background());
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, (Vars{{"a", "1"}, {"b", "3"}}));
  (*v)["a"] = "changed";
  v->erase("b");
  EXPECT_EQ(*s.GetVars(core::Context::Background()), (Vars{{"a", "1"}, {"b", "3"}}));
}

TEST(SettingsStore, AWaitingReaderReturnsAtTheFirstStore) {
  Store s;
  core::Result<Vars> got = core::Error("not yet");
  std::thread reader([&] { got = s.GetVars(core::Context::Background()); });
  s.SetVars({});  // leaves it waiting
  s.SetVars({{"max_wal_senders", "10"}});
  reader.join();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->at("max_wal_senders"), "10");
}

TEST(SettingsStore, NothingStoredGivesNotAvailableAtTheDeadline) {
  Store s;
  core::FakeClock clock;
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(30), clock);
  core::Result<Vars> got = Vars{};
  std::thread reader([&, ctx = ctx] { got = s.GetVars(ctx); });
  clock.Advance(std::chrono::seconds(30));
  reader.join();
  cancel();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(ErrNotAvailable()));
  EXPECT_EQ(got.error().text(), "not available");
}

TEST(SettingsStore, NothingStoredGivesNotAvailableAtShutDown) {
  Store s;
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  core::Result<Vars> got = Vars{};
  std::thread reader([&, ctx = ctx] { got = s.GetVars(ctx); });
  cancel();
  reader.join();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(ErrNotAvailable()));
  // A store that is there wins over an ended context.
  s.SetVars({{"a", "1"}});
  EXPECT_TRUE(s.GetVars(ctx).ok());
}

// A switched-off poller must not hold readers for their whole deadline: the
// waiting reader and later ones are answered at once, a later store still wins.
TEST(SettingsStore, AbandonedStoreAnswersReadersAtOnce) {
  Store s;
  core::Result<Vars> got = Vars{};
  std::thread reader([&] { got = s.GetVars(core::Context::Background()); });
  s.Abandon();
  reader.join();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(ErrNotAvailable()));
  EXPECT_TRUE(s.GetVars(core::Context::Background()).error().Is(ErrNotAvailable()));
  s.SetVars({{"a", "1"}});
  EXPECT_EQ(*s.GetVars(core::Context::Background()), (Vars{{"a", "1"}}));
}

}  // namespace
}  // namespace agents::ri_rizar_oreruru::showall
