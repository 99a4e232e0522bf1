// Channel, select, latch and wait-group behaviour under several threads.
#include "core/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/latch.h"
#include "core/select.h"
#include "core/waitgroup.h"

namespace core {
namespace {

using namespace std::chrono_literals;

TEST(Chan, BufferedSendReceiveInOrder) {
  Chan<int> c(3);
  EXPECT_TRUE(c.TrySend(1));
  EXPECT_TRUE(c.TrySend(2));
  EXPECT_TRUE(c.TrySend(3));
  EXPECT_FALSE(c.TrySend(4)) << "a full channel must refuse a try-send";
  EXPECT_EQ(c.Len(), 3u);
  EXPECT_EQ(c.Cap(), 3u);
  EXPECT_EQ(*c.Receive(), 1);
  EXPECT_EQ(*c.TryReceive(), 2);
  EXPECT_EQ(*c.Receive(), 3);
  EXPECT_FALSE(c.TryReceive().has_value());
}

TEST(Chan, TrySendKeepsValueWhenFull) {
  Chan<std::string> c(1);
  std::string a = "first", b = "second";
  EXPECT_TRUE(c.TrySend(std::move(a)));
  EXPECT_FALSE(c.TrySend(std::move(b)));
  EXPECT_EQ(b, "second") << "a refused value must not be moved from";
}

TEST(Chan, CloseDrainsThenEnds) {
  Chan<int> c(4);
  c.Send(1);
  c.Send(2);
  EXPECT_TRUE(c.Close());
  EXPECT_FALSE(c.Close()) << "close is idempotent";
  EXPECT_FALSE(c.Send(3)) << "send after close fails";
  EXPECT_EQ(*c.Receive(), 1);
  EXPECT_EQ(*c.Receive(), 2);
  EXPECT_FALSE(c.Receive().has_value());
  int out = 0;
  EXPECT_EQ(c.ReceiveFor(10ms, &out), RecvStatus::kClosed);
}

TEST(Chan, CloseWakesBlockedReceiversAndSenders) {
  Chan<int> empty(1), full(1);
  full.Send(0);
  std::atomic<int> woke{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] { if (!empty.Receive()) ++woke; });
    ts.emplace_back([&] { if (!full.Send(1)) ++woke; });
  }
  std::this_thread::sleep_for(20ms);
  empty.Close();
  full.Close();
  for (auto& t : ts) t.join();
  EXPECT_EQ(woke.load(), 8);
}

TEST(Chan, ReceiveDeadline) {
  Chan<int> c(1);
  int out = 0;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(c.ReceiveFor(30ms, &out), RecvStatus::kTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  c.Send(7);
  EXPECT_EQ(c.ReceiveFor(30ms, &out), RecvStatus::kOk);
  EXPECT_EQ(out, 7);
}

TEST(Chan, SendDeadlineLeavesValue) {
  Chan<std::string> c(1);
  c.Send("x");
  std::string v = "kept";
  EXPECT_EQ(c.SendUntil(v, std::chrono::steady_clock::now() + 10ms), RecvStatus::kTimeout);
  EXPECT_EQ(v, "kept");
}

TEST(Chan, HandOffNeedsAReceiver) {
  Chan<int> c(0);
  EXPECT_FALSE(c.TrySend(1)) << "no receiver waiting: a hand-off cannot complete";
  std::thread r([&] { EXPECT_EQ(*c.Receive(), 5); });
  EXPECT_TRUE(c.Send(5));
  r.join();
}

TEST(Chan, ManyProducersManyConsumersLoseNothing) {
  Chan<int> c(8);
  constexpr int kProducers = 4, kPer = 5000;
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  std::vector<std::thread> consumers, producers;
  for (int i = 0; i < 3; ++i) {
    consumers.emplace_back([&] {
      while (auto v = c.Receive()) {
        sum += *v;
        ++count;
      }
    });
  }
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPer; ++i) c.Send(p * kPer + i);
    });
  }
  for (auto& t : producers) t.join();
  c.Close();
  for (auto& t : consumers) t.join();
  const long n = kProducers * kPer;
  EXPECT_EQ(count.load(), n);
  EXPECT_EQ(sum.load(), n * (n - 1) / 2);
}

TEST(Select, FirstReadyCaseRuns) {
  Chan<int> a(1), b(1);
  Latch stop;
  b.Send(2);
  int got = 0;
  int which = Select()
                  .Recv(a, [&](std::optional<int> v) { got = v.value_or(-1); })
                  .Recv(b, [&](std::optional<int> v) { got = v.value_or(-1); })
                  .Done(stop, [&] { got = -2; })
                  .Wait();
  EXPECT_EQ(which, 1);
  EXPECT_EQ(got, 2);
}

TEST(Select, WakesOnLatchFromAnotherThread) {
  Chan<int> a(1);
  Latch stop;
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    stop.Set();
  });
  bool stopped = false;
  int which = Select().Recv(a, [](std::optional<int>) {}).Done(stop, [&] { stopped = true; }).Wait();
  t.join();
  EXPECT_EQ(which, 1);
  EXPECT_TRUE(stopped);
}

TEST(Select, ClosedChannelGivesNullopt) {
  Chan<int> a(1);
  a.Close();
  bool closed = false;
  Select().Recv(a, [&](std::optional<int> v) { closed = !v; }).Wait();
  EXPECT_TRUE(closed);
}

TEST(Select, TimeoutRunsNothing) {
  Chan<int> a(1);
  bool ran = false;
  EXPECT_EQ(Select().Recv(a, [&](std::optional<int>) { ran = true; }).WaitFor(20ms), -1);
  EXPECT_FALSE(ran);
}

TEST(Select, SendCaseIntoHandOff) {
  Chan<int> c(0);
  std::thread r([&] { EXPECT_EQ(*c.Receive(), 9); });
  bool sent = false;
  Select().Send(c, 9, [&] { sent = true; }).Wait();
  r.join();
  EXPECT_TRUE(sent);
}

// Guards a select that stayed counted as a receiver (and left its destroyed
// waker in the channel's list, a use after free on the next send) when the
// action of a case found ready on the re-check after registering threw. A
// hand-off value can only arrive while the select is registered, so many
// rounds hit the re-check; one hit leaks for good.
TEST(Select, ThrowingActionLeavesNoReceiver) {
  constexpr int kRounds = 20000;
  Chan<int> c(0), done(1);
  std::thread t([&] {
    for (int i = 0; i < kRounds; ++i) {
      if (!c.Send(i) || !done.Send(i)) break;
    }
  });
  bool leaked = false;
  int round = 0;
  for (; round < kRounds && !leaked; ++round) {
    try {
      Select().Recv(c, [](std::optional<int>) { throw std::runtime_error("action failed"); }).Wait();
    } catch (const std::runtime_error&) {
    }
    done.Receive();
    leaked = c.TrySend(-1);  // nobody receives: a hand-off must not complete
  }
  c.Close();
  done.Close();
  t.join();
  EXPECT_FALSE(leaked) << "round " << round;
}

// Senders notify a select's waker after letting go of the waker's own
// mutex, while the select may already be done with it: the waker must stay
// valid until it is unregistered under the channel's mutex. Every round's
// select lives on the stack for one value, against senders on two channels
// (ASan reports a notify that reaches a destroyed waker), and every value,
// buffered or handed off, arrives once.
TEST(Select, ShortLivedSelectsAgainstBusySenders) {
  constexpr int kPer = 20000;
  for (size_t cap : {size_t{0}, size_t{4}}) {
    Chan<int> a(cap), b(cap);
    std::thread ta([&] {
      for (int i = 0; i < kPer; ++i) a.Send(1);
    });
    std::thread tb([&] {
      for (int i = 0; i < kPer; ++i) b.Send(2);
    });
    long sum = 0;
    for (int got = 0; got < 2 * kPer; ++got) {
      Select()
          .Recv(a, [&](std::optional<int> v) { sum += v.value_or(100000); })
          .Recv(b, [&](std::optional<int> v) { sum += v.value_or(100000); })
          .Wait();
    }
    ta.join();
    tb.join();
    EXPECT_EQ(sum, 3L * kPer) << "capacity " << cap;
    EXPECT_EQ(a.Len() + b.Len(), 0u) << "capacity " << cap;
  }
}

TEST(WaitGroup, WaitsForAll) {
  WaitGroup wg;
  std::atomic<int> done{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 5; ++i) {
    wg.Add();
    ts.emplace_back([&] {
      std::this_thread::sleep_for(5ms);
      ++done;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(done.load(), 5);
  for (auto& t : ts) t.join();
  EXPECT_TRUE(wg.WaitUntil(std::chrono::steady_clock::now()));
}

}  // namespace
}  // namespace core
