// The ticker tasks: a manual ticker fed through its source queue, context
// stop, and many subscribers on their own threads (run under SANITIZE=thread).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/polytick/polytick.h"

namespace core::polytick {
namespace {

using namespace std::chrono_literals;

TEST(PolytickTask, ManualSourceDeliversAndItsCloseClosesQueues) {
  Chan<WallTime> source(0);
  Ticker t = NewManual(source);
  Subscriber s = t.Subscribe("s");
  auto ch = s.C();
  for (int i = 1; i <= 3; ++i) {
    WallTime when{std::chrono::seconds(i)};
    ASSERT_TRUE(source.Send(when));
    auto got = ch.Receive();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, when);
  }
  source.Close();
  EXPECT_FALSE(ch.Receive().has_value()) << "a closed source closes the queues";
  EXPECT_FALSE(t.Stopped()) << "but does not stop the ticker";
  s.Unsubscribe();
  EXPECT_FALSE(t.FinishCh().IsSet());
  t.Stop();
  EXPECT_TRUE(t.FinishCh().IsSet());
}

TEST(PolytickTask, WithContextStopsOnCancel) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Ticker t = NewManual(Chan<WallTime>(1)).WithContext(ctx);
  Subscriber s = t.Subscribe("s");
  cancel();
  ASSERT_TRUE(t.StopCh().WaitFor(10s));
  EXPECT_FALSE(s.Receive().has_value());
  s.Unsubscribe();
  EXPECT_TRUE(t.FinishCh().WaitFor(10s));
}

TEST(PolytickTask, StopBeforeAlignmentEndsTheTask) {
  Ticker t = New(1h, 30min);  // would first wait up to an hour
  Subscriber s = t.Subscribe("s");
  t.Stop();
  EXPECT_FALSE(s.Receive().has_value());
  s.Unsubscribe();
  EXPECT_TRUE(t.FinishCh().IsSet());
}

TEST(PolytickTask, RealTickerTicksWithoutAlignment) {
  Ticker t = New(10ms, /*offset=*/-1ns);
  Subscriber s = t.Subscribe("s");
  auto ch = s.C();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ch.Receive().has_value());
  t.Stop();
  while (ch.Receive()) {
  }
  s.Unsubscribe();
  EXPECT_TRUE(t.FinishCh().IsSet());
}

// The shut-down sequence with subscribers on their own tasks, while ticks,
// period changes and re-subscriptions race: Stop, every task sees its queue
// closed and unsubscribes, the last one sets the finish latch.
TEST(PolytickTask, ConcurrentSubscribersShutDownInOrder) {
  Chan<WallTime> source(0);
  Ticker t = NewManual(source);
  constexpr int kSubs = 16;
  std::atomic<int64_t> received{0};
  std::vector<std::thread> threads;
  std::atomic<int> ready{0};
  for (int i = 0; i < kSubs; ++i) {
    threads.emplace_back([&, i] {
      Subscriber s = t.Subscribe("sub" + std::to_string(i));
      if (i % 4 == 1) s.SetPeriod(2, 0);
      if (i % 4 == 2) s.NukeOnDroppedRate(40);
      auto ch = s.C();
      ready.fetch_add(1);
      while (ch.Receive()) {
        received.fetch_add(1);
        if (i % 4 == 3) std::this_thread::sleep_for(1ms);  // falls behind
      }
      s.Unsubscribe();
    });
  }
  while (ready.load() < kSubs) std::this_thread::yield();
  std::thread feeder([&] {
    for (int k = 0; k < 300; ++k) source.Send(WallTime(std::chrono::seconds(k)));
  });
  std::thread meddler([&] {
    for (int k = 0; k < 50; ++k) {
      (void)t.DroppedDetails();
      auto extra = t.Subscribe("extra");
      extra.C();
      extra.SetPeriod(1 + k % 3, k % 2);
      extra.Unsubscribe();
    }
  });
  feeder.join();
  meddler.join();
  t.Stop();
  for (auto& th : threads) th.join();
  EXPECT_TRUE(t.FinishCh().WaitFor(10s));
  EXPECT_GT(received.load(), 0);
  EXPECT_GE(t.Dropped(), 0);
}

}  // namespace
}  // namespace core::polytick
