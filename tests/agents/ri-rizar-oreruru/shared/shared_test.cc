// The agent core's shared queues and values as every task first sees them.
#include "agents/ri-rizar-oreruru/shared/shared.h"

#include <gtest/gtest.h>

namespace shared = agents::ri_rizar_oreruru::shared;

namespace {

TEST(SharedState, CapacitiesAndInitialValues) {
  shared::ResetForTest();
  auto& q = shared::Queues();
  EXPECT_EQ(q.metrics.Cap(), 400u);
  EXPECT_EQ(q.samples.Cap(), 256u);
  EXPECT_EQ(q.settings.Cap(), 10u);
  EXPECT_EQ(q.events.Cap(), 40u);
  EXPECT_FALSE(shared::HighAlert().Get());
  EXPECT_EQ(shared::TrackActivityQuerySize().Get(), 1024u);
  EXPECT_EQ(shared::LogMinDurationStatement().Get(), 0u);
  EXPECT_FALSE(shared::Flags().off_host_mode);
  EXPECT_FALSE(shared::Flags().helper_funcs_available);
  EXPECT_EQ(shared::Flags().digest_queue, nullptr);  // none until start-up makes it
}

// Queues are handles: every task that takes them reaches the same queue.
TEST(SharedState, OneQueueForEveryTask) {
  shared::ResetForTest();
  shared::EventsChan a = shared::Queues().events;
  ASSERT_TRUE(a.TrySend(api_client::Event{.Type = "x"}));
  auto got = shared::Queues().events.TryReceive();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Type, "x");
  EXPECT_FALSE(shared::HighAlert().Set(true));
  EXPECT_TRUE(shared::HighAlert().Get());
}

}  // namespace
