// Contexts, fake-clock timers and cancellable sleeps.
#include "core/context.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <system_error>
#include <thread>
#include <vector>
#include <mutex>

#include "core/latch.h"
#include "core/select.h"
#include "core/timer.h"
#include "testlib/nothreads/no_threads.h"

namespace core {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenNotParent) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_gc] = WithCancel(child);
  auto [sibling, cancel_sibling] = WithCancel(parent);

  cancel_child();
  EXPECT_TRUE(child.IsDone());
  EXPECT_TRUE(grandchild.IsDone());
  EXPECT_FALSE(parent.IsDone()) << "a child's cancellation must not reach its parent";
  EXPECT_FALSE(sibling.IsDone());
  ASSERT_TRUE(grandchild.Err().has_value());
  EXPECT_EQ(grandchild.Err()->text(), "context canceled");
  EXPECT_TRUE(grandchild.Err()->Is(ErrCanceled()));

  cancel_parent();
  EXPECT_TRUE(sibling.IsDone());
  cancel_parent();  // idempotent
}

TEST(Context, ChildOfCancelledParentIsBornDone) {
  auto [parent, cancel] = WithCancel(Context::Background());
  cancel();
  auto [child, unused] = WithCancel(parent);
  EXPECT_TRUE(child.IsDone());
  EXPECT_TRUE(child.Err()->Is(ErrCanceled()));
}

TEST(Context, DeadlineOnFakeClock) {
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 2s, clock);
  auto [child, cc] = WithCancel(ctx);
  clock.Advance(1999ms);
  EXPECT_FALSE(ctx.IsDone());
  clock.Advance(1ms);
  EXPECT_TRUE(ctx.IsDone());
  EXPECT_TRUE(child.IsDone());
  EXPECT_EQ(child.Err()->text(), "context deadline exceeded");
  EXPECT_TRUE(child.Err()->Is(ErrDeadlineExceeded()));
}

TEST(Context, CancelStopsDeadlineTimer) {
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 5s, clock);
  EXPECT_EQ(clock.PendingTimers(), 1u);
  cancel();
  EXPECT_EQ(clock.PendingTimers(), 0u);
  EXPECT_TRUE(ctx.Err()->Is(ErrCanceled()));
}

TEST(Context, ChildKeepsEarlierParentDeadline) {
  FakeClock clock;
  auto [parent, pc] = WithTimeout(Context::Background(), 1s, clock);
  auto [child, cc] = WithTimeout(parent, 10s, clock);
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
  clock.Advance(1s);
  EXPECT_TRUE(child.IsDone());
  EXPECT_TRUE(child.Err()->Is(ErrDeadlineExceeded()));
}

TEST(Context, RealDeadlineFires) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  EXPECT_TRUE(ctx.Done().WaitFor(2s));
  EXPECT_TRUE(ctx.Err()->Is(ErrDeadlineExceeded()));
}

// The real clock's timer thread is started by the first timer. When that
// start fails (the process at its thread limit), the next timer starts it:
// no later timer may wait for a thread that never came.
TEST(RealClockDeathTest, TimerThreadStartIsRetried) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        testlib::NoThreadCanStart limit;
        bool threw = false;
        try {
          RealClock().AfterFunc(1ms, [] {});
        } catch (const std::system_error&) {
          threw = true;
        }
        limit.Restore();
        if (!threw) _exit(2);
        Latch fired;
        auto t = RealClock().AfterFunc(1ms, [&] { fired.Set(); });
        _exit(fired.WaitFor(10s) ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// The timer thread is woken only by a timer that goes before all queued
// ones. Guards both halves of that rule: a timer queued behind a far one in
// time still fires when it is due (the thread, waiting for the far one, must
// be woken for it), and timers queued behind a sooner one fire after it, each
// once.
TEST(RealClock, TimersFireInDueOrderWhateverTheOrderAdded) {
  struct Case {
    const char* name;
    std::vector<Duration> added;  // due times, in the order they are added
    std::vector<int> fired;       // the indexes of `added` in firing order
  };
  const std::vector<Case> cases = {
      {"sooner added after a far one", {1h, 20ms, 1h}, {1}},
      {"later added after a sooner one", {10ms, 30ms, 60ms}, {0, 1, 2}},
      {"equal due times", {20ms, 20ms, 1h}, {0, 1}},
      {"sooner after later ones", {60ms, 40ms, 10ms}, {2, 1, 0}},
      // Now plus the longest duration must not wrap into the past.
      {"the longest duration before a sooner one", {Duration::max(), 20ms}, {1}},
      {"2562047h before a sooner one", {2562047h, 20ms}, {1}},
  };
  for (const auto& c : cases) {
    std::mutex mu;
    std::vector<int> order;
    Latch all;
    std::vector<std::shared_ptr<TimerHandle>> handles;
    for (size_t i = 0; i < c.added.size(); ++i) {
      handles.push_back(RealClock().AfterFunc(c.added[i], [&, i] {
        std::lock_guard lk(mu);
        order.push_back(static_cast<int>(i));
        if (order.size() == c.fired.size()) all.Set();
      }));
    }
    EXPECT_TRUE(all.WaitFor(10s)) << c.name;
    for (auto& h : handles) h->Stop();
    std::lock_guard lk(mu);
    EXPECT_EQ(order, c.fired) << c.name;
  }
}

TEST(Sleep, EndsEarlyOnCancel) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([&, c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(SleepFor(ctx, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  t.join();
}

TEST(Sleep, FakeClockSleepReturnsAfterAdvance) {
  FakeClock clock;
  std::atomic<bool> done{false};
  std::thread t([&] {
    EXPECT_TRUE(SleepFor(Context::Background(), 3s, clock));
    done = true;
  });
  while (clock.PendingTimers() == 0) std::this_thread::sleep_for(1ms);
  clock.Advance(2s);
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(done.load());
  clock.Advance(1s);
  t.join();
  EXPECT_TRUE(done.load());
}

TEST(Timer, StopSaysWhetherItFired) {
  FakeClock clock;
  Timer a(1s, clock), b(1s, clock);
  EXPECT_TRUE(a.Stop());
  clock.Advance(1s);
  EXPECT_FALSE(a.Fired().IsSet());
  EXPECT_TRUE(b.Fired().IsSet());
  EXPECT_FALSE(b.Stop());
}

// A wait for the longest duration an option can give is a wait for ever, not
// one whose deadline wrapped into the past and ended at once (a loop sleeping
// for such an interval spun).
TEST(Deadlines, TheLongestDurationsLieAhead) {
  for (Duration d : {Duration::max(), Duration(2562047h)}) {
    FakeClock clock;
    bool fired = false;
    auto t = clock.AfterFunc(d, [&] { fired = true; });
    auto [ctx, cancel] = WithTimeout(Context::Background(), d, clock);
    clock.Advance(1h);
    EXPECT_FALSE(fired) << d.count();
    EXPECT_FALSE(ctx.IsDone()) << d.count();
    cancel();
    t->Stop();

    // The real waits end only when what they wait for happens.
    Latch latch;
    Chan<int> ch(1);
    std::thread setter([&] {
      std::this_thread::sleep_for(20ms);
      ch.Send(7);
      latch.Set();
    });
    int got = 0;
    EXPECT_EQ(ch.ReceiveFor(d, &got), RecvStatus::kOk) << d.count();
    EXPECT_EQ(got, 7);
    EXPECT_TRUE(latch.WaitFor(d)) << d.count();
    setter.join();
    Latch never;
    Chan<int> ch2(1);
    std::thread sender([&] {
      std::this_thread::sleep_for(20ms);
      ch2.Send(8);
    });
    EXPECT_EQ(Select().Recv(ch2, [](std::optional<int>) {}).Done(never, [] {}).WaitFor(d), 0)
        << d.count();
    sender.join();
  }
}

// A clock whose every reading is a nanosecond past the one before, as the
// real clock's readings are: a deadline and the look at the time after it
// differ.
class TickingClock : public FakeClock {
 public:
  SteadyTime Steady() const override { return FakeClock::Steady() + Duration(++reads_); }

 private:
  mutable std::atomic<int64_t> reads_{0};
};

// A limit as far back as a duration goes (the shortest an option can give)
// is a deadline long past: the context is done at once, not one whose time
// left wrapped round to the far future and never ended.
TEST(Deadlines, TheShortestDurationsLieBehind) {
  for (Duration d : {Duration::min(), Duration::min() + Duration(1), -Duration(2562047h), -1ns}) {
    TickingClock clock;
    auto [ctx, cancel] = WithTimeout(Context::Background(), d, clock);
    EXPECT_TRUE(ctx.IsDone()) << d.count();
    ASSERT_TRUE(ctx.Err().has_value()) << d.count();
    EXPECT_TRUE(ctx.Err()->Is(ErrDeadlineExceeded())) << d.count();
    cancel();
  }
  TickingClock clock;
  auto [ctx, cancel] = WithDeadline(Context::Background(), SteadyTime::min(), clock);
  EXPECT_TRUE(ctx.IsDone());
  cancel();
}

TEST(FakeClock, TimersRunInDueOrderAndMoveWallClock) {
  FakeClock clock;
  std::vector<int> order;
  auto start = clock.Now();
  auto t2 = clock.AfterFunc(2s, [&] { order.push_back(2); });
  auto t1 = clock.AfterFunc(1s, [&] { order.push_back(1); });
  auto t3 = clock.AfterFunc(2s, [&] { order.push_back(3); });
  clock.Advance(5s);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(clock.Now() - start, 5s);
}

}  // namespace
}  // namespace core
