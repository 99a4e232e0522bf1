// owed_test.cc: the digests owed to the service: kept once each, bounded,
// offered again until the digest queue takes them.
#include "agents/ri-rizar-oreruru/querymetrics/owed.h"

#include <gtest/gtest.h>

namespace agents::ri_rizar_oreruru::querymetrics {
namespace {

struct NoUpload : queries::ApiClient {
  api_client::Reply BulkCreate(const std::vector<api_client::Query>&) override { return {}; }
};

// A queue of two that never sends (no ticks): what it takes stays taken.
std::shared_ptr<queries::DigestQueue> twoSlots(core::Chan<core::WallTime> ticks, checkin::Table& table) {
  return queries::DigestQueue::New({.queue_size = 2, .id_capacity = 100, .obfuscation = 1,
                                    .api = std::make_shared<NoUpload>(), .ticks = std::move(ticks),
                                    .checkins = &table});
}

TEST(OwedDigests, KeptOnceBoundedAndOfferedUntilTheQueueIsFull) {
  checkin::Table table(core::RealClock());
  core::Chan<core::WallTime> ticks(0);
  auto queue = twoSlots(ticks, table);
  OwedDigests owed(/*capacity=*/3);
  owed.Add({.Id = 0, .Digest = "x"});  // nothing the queue would take
  owed.Add({.Id = 1, .Digest = ""});
  owed.Add({.Id = 1, .Digest = "select 1"});
  owed.Add({.Id = 1, .Digest = "select 1"});  // owed already
  owed.Add({.Id = 2, .Digest = "select 2"});
  owed.Add({.Id = 3, .Digest = "select 3"});
  EXPECT_EQ(owed.Size(), 3u);
  EXPECT_EQ(owed.TakeDropped(), 0);
  owed.Add({.Id = 4, .Digest = "select 4"});  // the oldest, 1, makes room
  EXPECT_EQ(owed.TakeDropped(), 1);
  EXPECT_EQ(owed.TakeDropped(), 0);

  ASSERT_EQ(queue->QueueQueryDigest({.Id = 3, .Digest = "select 3"}), queries::kQueued);
  // 2 goes in, 3 is known (owed no more), 4 finds the queue full and stays.
  owed.OfferTo(*queue);
  EXPECT_EQ(owed.Size(), 1u);
  EXPECT_EQ(queue->String(), "queue[2]:2 lru[100]:{3 2}");  // 3 refreshed after 2 went in
  owed.OfferTo(*queue);
  EXPECT_EQ(owed.Size(), 1u);
  ticks.Close();
  queue->Wait();
}

// Subscribed, the owed list hears what the queue forgets; unsubscribed, not.
TEST(OwedDigests, ASubscriptionTakesWhatTheQueueForgets) {
  struct Failing : queries::ApiClient {
    api_client::Reply BulkCreate(const std::vector<api_client::Query>&) override {
      return {.response = std::nullopt, .error = core::Error("down")};
    }
  };
  checkin::Table table(core::RealClock());
  core::Chan<core::WallTime> ticks(0);
  auto queue = queries::DigestQueue::New({.queue_size = 4, .id_capacity = 100, .obfuscation = 2,
                                          .api = std::make_shared<Failing>(), .ticks = ticks,
                                          .checkins = &table});
  auto owed = std::make_shared<OwedDigests>(100);
  {
    ForgetSubscription sub(queue, owed);
    for (uint64_t id = 1; id <= 3; ++id) queue->QueueQueryDigest({.Id = id, .Digest = "select ?"});
    ASSERT_TRUE(ticks.Send(core::WallTime{}));  // 3 of 4 pending fail: forgotten
    ASSERT_TRUE(ticks.Send(core::WallTime{}));
    EXPECT_EQ(owed->Size(), 3u);
  }
  for (uint64_t id = 5; id <= 7; ++id) queue->QueueQueryDigest({.Id = id, .Digest = "select ?"});
  ASSERT_TRUE(ticks.Send(core::WallTime{}));
  ASSERT_TRUE(ticks.Send(core::WallTime{}));
  EXPECT_EQ(owed->Size(), 3u);
  // What was forgotten can be queued again, text and all.
  owed->OfferTo(*queue);
  EXPECT_EQ(owed->Size(), 0u);
  ticks.Close();
  queue->Wait();
}

}  // namespace
}  // namespace agents::ri_rizar_oreruru::querymetrics
