// Delivery rules of the multi-subscriber ticker, driven tick by tick on a
// manual ticker so every count is exact.
#include "core/polytick/polytick.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace core::polytick {
namespace {

using std::chrono::seconds;

// Index i stands for i whole seconds after a fixed base time. tickIndex subtracts the same base,
// so a tick survives the trip through a queue as the small number it was made from; the two
// constants must change together.
WallTime tickTime(int i) { return WallTime(seconds(1'700'000'000 + i)); }
int tickIndex(WallTime t) {
  return static_cast<int>(std::chrono::duration_cast<seconds>(t.time_since_epoch()).count() -
                          1'700'000'000);
}

// A manual ticker whose source is never fed: ticks come from Deliver on the
// test's thread.
Ticker manual() { return NewManual(Chan<WallTime>(1)); }

// Delivers ticks first..last; after each, reads the queue when `reads(i)`.
// Returns the indexes of the ticks read.
std::vector<int> drive(Ticker& t, Subscriber& s, int first, int last,
                       const std::function<bool(int)>& reads) {
  // A tick is offered first and read afterwards, so reads(i) decides whether the queue is empty
  // when tick i + 1 arrives. The subscriber must have had C() called before, or the first tick
  // passes it by.
  std::vector<int> got;
  for (int i = first; i <= last; ++i) {
    t.Deliver(tickTime(i));
    if (reads(i)) {
      // An empty queue adds nothing, so a tick held back by a period simply leaves a gap in the
      // result.
      if (auto v = s.C().TryReceive()) got.push_back(tickIndex(*v));
    }
  }
  return got;
}
const auto kEvery = [](int) { return true; };

TEST(Polytick, UnstartedSubscriberGetsNothingAndDropsNothing) {
  Ticker t = manual();
  Subscriber s = t.Subscribe("idle");
  EXPECT_TRUE(t.IsSubscribed("idle"));
  EXPECT_FALSE(t.IsListening("idle"));
  for (int i = 1; i <= 5; ++i) t.Deliver(tickTime(i));
  EXPECT_EQ(t.Dropped(), 0);
  // This call to C() is the one that starts the subscriber. The checks before it must stay before
  // it, and the ones after it rely on it.
  EXPECT_EQ(s.C().Len(), 0u) << "ticks before C() are not delivered";
  EXPECT_TRUE(t.IsListening("idle"));
  EXPECT_EQ(drive(t, s, 6, 7, kEvery), (std::vector<int>{6, 7}));
  s.Nuke();  // closed, still subscribed
  EXPECT_TRUE(t.IsSubscribed("idle"));
  EXPECT_FALSE(t.IsListening("idle"));
  EXPECT_FALSE(t.IsListening("nobody"));
  t.Stop();
}

// The queue holds one tick, and a tick that finds it full counts as one drop. Read every third
// tick: tick 1 fills the queue, 2 and 3 find it full, and the read after 3 empties it, so 9 ticks
// drop 6. Never read: tick 1 fits and the other 9 drop.
TEST(Polytick, DroppedCounts) {
  struct Case {
    const char* what;
    std::function<bool(int)> reads;
    int ticks;
    int64_t dropped;
  } cases[] = {
      {"reads every tick", kEvery, 10, 0},
      {"reads every other tick", [](int i) { return i % 2 == 0; }, 10, 5},
      {"reads every third tick", [](int i) { return i % 3 == 0; }, 9, 6},
      {"never reads", [](int) { return false; }, 10, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Ticker t = manual();
    Subscriber s = t.Subscribe("s");
    Subscriber other = t.Subscribe("keeps-up");
    // Both subscribers must be started before the first tick, since an unstarted one neither
    // receives nor drops and the counts would come out lower.
    other.C();
    s.C();
    for (int i = 1; i <= c.ticks; ++i) {
      t.Deliver(tickTime(i));
      if (c.reads(i)) s.C().TryReceive();
      other.C().TryReceive();
    }
    EXPECT_EQ(t.Dropped(), c.dropped);
    auto d = t.DroppedDetails();
    EXPECT_EQ(d["s"], c.dropped);
    EXPECT_EQ(d["keeps-up"], 0);
    // The "ticker" entry is the total over the subscriptions. It equals the count of "s" here
    // because the other subscriber empties its queue after each tick.
    EXPECT_EQ(d["ticker"], c.dropped);
    EXPECT_EQ(d.size(), 3u);
    t.Stop();
  }
}

TEST(Polytick, QueueHoldsTheNewestTick) {
  Ticker t = manual();
  Subscriber s = t.Subscribe("s");
  s.C();
  for (int i = 1; i <= 4; ++i) t.Deliver(tickTime(i));
  // A drop costs the older tick, not the arriving one: after four unread ticks the single waiting
  // entry is number 4.
  EXPECT_EQ(tickIndex(*s.C().TryReceive()), 4);
  t.Stop();
}

// The percentage is the loss a subscriber may have, judged once 32 outcomes are recorded. For
// every third tick, 45 ticks give 30 outcomes, tick 46 is a success and tick 47 a first loss,
// which makes 32 with half of them successes, below the 60 % needed.
TEST(Polytick, AutomaticClose) {
  struct Case {
    const char* what;
    int percent;
    std::function<bool(int)> reads;
    int ticks;
    int nuked_at;  // 0: never
  } cases[] = {
      // 16 ones in 32 outcomes is 50 %, below the lowest acceptable 60 %.
      {"every other tick, 40 %", 40, [](int i) { return i % 2 == 0; }, 100, 32},
      {"every other tick, 50 %", 50, [](int i) { return i % 2 == 0; }, 300, 0},
      {"keeps up, 1 %", 1, kEvery, 300, 0},
      // Only the first loss of a run is recorded: a subscriber stuck in a
      // long cycle is not closed for it.
      {"stops reading, 99 %", 99, [](int i) { return i < 3; }, 300, 0},
      // One success and one recorded loss per three ticks (the second loss of
      // each run is not recorded): the 32nd outcome comes at tick 47.
      {"every third tick, 40 %", 40, [](int i) { return i % 3 == 0; }, 100, 47},
      {"every other tick, switched off (0)", 0, [](int i) { return i % 2 == 0; }, 300, 0},
      {"every other tick, switched off (100)", 100, [](int i) { return i % 2 == 0; }, 300, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Ticker t = manual();
    Subscriber s = t.Subscribe("s");
    s.NukeOnDroppedRate(c.percent);
    s.C();
    int nuked_at = 0;
    for (int i = 1; i <= c.ticks && nuked_at == 0; ++i) {
      t.Deliver(tickTime(i));
      // Checked right after the delivery and before the read, so nuked_at is the very tick whose
      // delivery closed the queue.
      if (s.NukedByDroppedRate()) nuked_at = i;
      if (c.reads(i)) s.C().TryReceive();
    }
    EXPECT_EQ(nuked_at, c.nuked_at);
    if (c.nuked_at) {
      EXPECT_TRUE(s.C().Closed());
      EXPECT_TRUE(t.IsSubscribed("s")) << "a closed subscription stays registered";
    } else {
      EXPECT_FALSE(s.C().Closed());
    }
    t.Stop();
  }
}

TEST(Polytick, StuckSubscriberKeepsCountingDrops) {
  Ticker t = manual();
  Subscriber s = t.Subscribe("s");
  s.NukeOnDroppedRate(99);
  s.C();
  for (int i = 1; i <= 100; ++i) t.Deliver(tickTime(i));
  EXPECT_FALSE(s.NukedByDroppedRate());
  // Tick 1 fits and the other 99 are dropped. The drop count takes in each lost tick, while the
  // history behind the automatic close records just the first of the run and so stays far short of
  // 32 outcomes.
  EXPECT_EQ(t.DroppedDetails()["s"], 99);
  t.Stop();
}

TEST(Polytick, NukeOnDroppedRateStartsAFreshHistory) {
  Ticker t = manual();
  Subscriber s = t.Subscribe("s");
  s.NukeOnDroppedRate(40);
  s.C();
  auto everyOther = [](int i) { return i % 2 == 0; };
  // Ends on an even tick, which is read, so the queue is empty and the next round starts with a
  // success at tick 31.
  drive(t, s, 1, 30, everyOther);
  s.NukeOnDroppedRate(40);  // 30 outcomes forgotten
  drive(t, s, 31, 60, everyOther);
  EXPECT_FALSE(s.NukedByDroppedRate());
  // Ticks 61 and 62 bring the new history from 30 to 32 outcomes. Had the first 30 been kept, the
  // queue would have closed at tick 32.
  drive(t, s, 61, 62, everyOther);
  EXPECT_TRUE(s.NukedByDroppedRate());
  t.Stop();
}

// Counting ticks from the call, the nth is delivered when n + phase is a multiple of the period:
// with period 3 and phase 2 that is 1, 4, 7 and 10. Phases 5 and -1 act like 2. A discarded
// waiting tick moves phase 0 one tick earlier, from 3, 6, 9 to 2, 5, 8, but leaves phase 2 as it
// was.
TEST(Polytick, SetPeriod) {
  struct Case {
    const char* what;
    int64_t period, phase;
    bool tick_waiting;
    std::vector<int> want;  // ticks 1..10 read, by index
  } cases[] = {
      {"period 3 phase 0", 3, 0, false, {3, 6, 9}},
      {"period 3 phase 2", 3, 2, false, {1, 4, 7, 10}},
      {"period 3 phase 1", 3, 1, false, {2, 5, 8}},
      {"phase outside the period", 3, 5, false, {1, 4, 7, 10}},
      {"negative phase", 3, -1, false, {1, 4, 7, 10}},
      {"period 0", 0, 0, false, {}},
      {"negative period", -4, 0, false, {}},
      {"waiting tick thrown away", 3, 0, true, {2, 5, 8}},
      {"waiting tick, phase 2", 3, 2, true, {1, 4, 7, 10}},
      {"period 1 unchanged keeps the waiting tick", 1, 0, true, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"period 0 throws the waiting tick away", 0, 0, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Ticker t = manual();
    Subscriber s = t.Subscribe("s");
    s.C();
    if (c.tick_waiting) t.Deliver(tickTime(0));
    s.SetPeriod(c.period, c.phase);
    std::vector<int> got;
    // Read before any new tick arrives, so index 0 shows up in the result just when SetPeriod left
    // the waiting tick in place.
    if (auto v = s.C().TryReceive()) got.push_back(tickIndex(*v));
    auto rest = drive(t, s, 1, 10, kEvery);
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_EQ(got, c.want);
    t.Stop();
  }
}

TEST(Polytick, SetPeriodBackOnAfterZero) {
  // The settings uploader's pattern: off with 0, on with a phase 5 ticks away.
  Ticker t = manual();
  Subscriber s = t.Subscribe("SendVarsToAPI");
  s.C();
  s.SetPeriod(0, 0);
  EXPECT_TRUE(drive(t, s, 1, 20, kEvery).empty());
  // Period 307 with phase 302 leaves 5 ticks to go. Tick 21 is the first after the call, so the
  // fifth is 25, and the next would come 307 ticks later, far past this range.
  s.SetPeriod(300 + 7, 295 + 7);
  EXPECT_EQ(drive(t, s, 21, 30, kEvery), (std::vector<int>{25}));
  t.Stop();
}

// Runs the same replacement over four states of the old subscription: open, closed by hand, closed
// from the start, and closed by its drop rate.
TEST(Polytick, ResubscribeCarriesTheDroppedCount) {
  enum Closed { kOpen, kNuked, kDry, kAuto };
  for (Closed how : {kOpen, kNuked, kDry, kAuto}) {
    SCOPED_TRACE(how);
    Ticker t = manual();
    Subscriber first = how == kDry ? t.DrySubscribe("x") : t.Subscribe("x");
    first.C();
    if (how == kAuto) first.NukeOnDroppedRate(40);
    drive(t, first, 1, 40, [](int i) { return i % 2 == 0; });
    int64_t dropped = t.DroppedDetails()["x"];
    if (how == kOpen || how == kNuked) {
      EXPECT_EQ(dropped, 20);
    } else if (how == kDry) {
      EXPECT_EQ(dropped, 0);
    } else {
      // No fixed count is expected here: the queue closes before the 40 ticks are over, so fewer
      // than 20 drops are counted.
      EXPECT_TRUE(first.NukedByDroppedRate());
    }
    if (how == kNuked) first.Nuke();

    Subscriber second = t.Subscribe("x");
    EXPECT_TRUE(first.C().Closed()) << "the replaced queue is closed";
    // Calling C() here also starts the new subscriber, which the ticks 41 and 42 below depend on.
    EXPECT_FALSE(second.C().Closed());
    EXPECT_EQ(t.DroppedDetails()["x"], dropped);
    // Two entries are the name itself and the "ticker" total.
    EXPECT_EQ(t.DroppedDetails().size(), 2u) << "exactly one entry for the name";

    first.Unsubscribe();
    EXPECT_TRUE(t.IsSubscribed("x")) << "the old handle must not remove the new entry";
    EXPECT_EQ(drive(t, second, 41, 42, kEvery), (std::vector<int>{41, 42}));
    second.Unsubscribe();
    EXPECT_FALSE(t.IsSubscribed("x"));
    t.Stop();
    EXPECT_TRUE(t.FinishCh().IsSet());
  }
}

TEST(Polytick, DroppedTotalKeepsGoneSubscriptions) {
  Ticker t = manual();
  Subscriber a = t.Subscribe("a"), b = t.Subscribe("b");
  a.C();
  b.C();
  for (int i = 1; i <= 3; ++i) t.Deliver(tickTime(i));  // 2 dropped each
  a.Unsubscribe();
  auto d = t.DroppedDetails();
  // Subscription "a" loses its own entry, but its 2 drops stay in the total of 4.
  EXPECT_EQ(d, (std::map<std::string, int64_t>{{"b", 2}, {"ticker", 4}}));
  t.Stop();
}

TEST(Polytick, StopAndFinish) {
  Ticker t = manual();
  Subscriber a = t.Subscribe("a");
  Subscriber dry = t.DrySubscribe("dry");
  EXPECT_TRUE(dry.C().Closed()) << "a dry subscription never ticks";
  EXPECT_TRUE(t.IsSubscribed("dry"));
  EXPECT_FALSE(t.Stopped());

  t.Stop();
  t.Stop();  // the second has no effect
  EXPECT_TRUE(t.Stopped());
  EXPECT_TRUE(t.StopCh().IsSet());
  // Receive waits for a tick or a close, so an empty result shows the queue was closed; with it
  // still open the test would hang here.
  EXPECT_FALSE(a.C().Receive().has_value()) << "Stop closes every queue";

  Subscriber late = t.Subscribe("late");
  EXPECT_TRUE(late.C().Closed()) << "a subscription after Stop starts closed";

  a.Unsubscribe();
  // The finish latch needs both the stop and the end of the last subscription, including ones
  // whose queues were closed from the start.
  EXPECT_FALSE(t.FinishCh().IsSet());
  dry.Unsubscribe();
  EXPECT_FALSE(t.FinishCh().IsSet()) << "the late subscription still holds it";
  late.Unsubscribe();
  EXPECT_TRUE(t.FinishCh().IsSet());
  late.Unsubscribe();  // harmless
}

// A subscriber's request to a peer runs under the stop context, so the stop
// that waits for the subscriber also ends the request; a late look at the
// context after the stop sees it done too.
TEST(Polytick, StopCancelsTheStopContext) {
  Ticker t = manual();
  // Taken before Stop, so the checks below show that a context already handed out is canceled too.
  Context ctx = t.StopContext();
  EXPECT_FALSE(ctx.IsDone());
  EXPECT_FALSE(ctx.IsBackground());
  t.Stop();
  EXPECT_TRUE(ctx.IsDone());
  ASSERT_TRUE(ctx.Err().has_value());
  EXPECT_TRUE(ctx.Err()->Is(ErrCanceled()));
  EXPECT_TRUE(t.StopContext().IsDone());
  EXPECT_FALSE(manual().StopContext().IsDone()) << "each ticker has its own";
}

TEST(Polytick, FinishAtStopWhenNoneSubscribed) {
  Ticker t = manual();
  t.Stop();
  // No Unsubscribe will follow to set the latch, so Stop has to do it itself.
  EXPECT_TRUE(t.FinishCh().IsSet());
}

TEST(Polytick, NukeKeepsTheSubscription) {
  Ticker t = manual();
  Subscriber s = t.Subscribe("s");
  s.C();
  s.Nuke();
  s.Nuke();
  EXPECT_TRUE(s.C().Closed());
  EXPECT_TRUE(t.IsSubscribed("s"));
  t.Deliver(tickTime(1));
  // A closed queue takes no ticks, and a tick it misses is not counted as dropped.
  EXPECT_EQ(t.Dropped(), 0);
  t.Stop();
  // Closing the queue does not release the subscription, so a subscriber must still unsubscribe
  // before the ticker can finish.
  EXPECT_FALSE(t.FinishCh().IsSet());
  s.Unsubscribe();
  EXPECT_TRUE(t.FinishCh().IsSet());
}

}  // namespace
}  // namespace core::polytick
