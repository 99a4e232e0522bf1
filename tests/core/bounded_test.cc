// bounded_test.cc: bounded calls: the value in time, a wait ended by the
// deadline or the context while the call goes on, the cap, sharing by key.
#include "core/bounded.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "testlib/nothreads/no_threads.h"

namespace core {
namespace {

using namespace std::chrono_literals;

// What a call returns; the test watches it being freed.
struct Value {
  std::shared_ptr<int> n;
};

// Calls that block until the test opens the gate, as a stalled resolver does.
// Shared with the calls' tasks, which may outlive a test's scope.
struct Gate {
  Latch open;
  std::atomic<int> calls{0};
  std::mutex mu;
  std::vector<std::weak_ptr<int>> values;

  bool AllFreed() {
    std::lock_guard g(mu);
    for (auto& v : values) {
      if (!v.expired()) return false;
    }
    return true;
  }
};

std::function<Value()> blocked(const std::shared_ptr<Gate>& gate, int n) {
  return [gate, n] {
    ++gate->calls;
    gate->open.Wait();
    auto v = std::make_shared<int>(n);
    std::lock_guard g(gate->mu);
    gate->values.push_back(v);
    return Value{v};
  };
}

// Waits for something the calls' tasks do in the background.
template <typename F>
bool eventually(F cond) {
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return cond();
}

TEST(BoundedCalls, TheValueArrivesInTime) {
  // A call's task ends a little after its caller has the value: room for all.
  BoundedCalls<Value> calls("test-call", 4);
  auto [ctx, cancel] = WithCancel(Context::Background());
  struct Case {
    const char* what;
    bool deadline;
    bool context;
  } cases[] = {
      {"no bound", false, false},
      {"deadline", true, false},
      {"context", false, true},
      {"both", true, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    ++n;
    std::optional<SteadyTime> deadline;
    if (c.deadline) deadline = std::chrono::steady_clock::now() + 30s;
    auto r = calls.Run([n] { return Value{std::make_shared<int>(n)}; }, deadline, c.context ? &ctx : nullptr);
    ASSERT_TRUE(r) << c.what << ": " << r.error().text();
    EXPECT_EQ(*(*r)->n, n) << c.what;
  }
  cancel();
  EXPECT_TRUE(eventually([&] { return calls.Running() == 0; }));
}

TEST(BoundedCalls, AnEndedWaitLeavesTheCallToFinishOnItsOwn) {
  auto gate = std::make_shared<Gate>();
  BoundedCalls<Value> calls("test-call", 8);
  struct Case {
    const char* what;
    Duration deadline;      // 0: none
    Duration ctx_deadline;  // 0: none
    bool cancel_later;      // the context is cancelled after 50 ms
    bool cancel_before;     // the context is cancelled before the call
    const Error& kind;
  } cases[] = {
      {"deadline", 50ms, 0s, false, false, ErrTimeout()},
      {"context deadline", 0s, 50ms, false, false, ErrTimeout()},
      {"cancelled context", 30s, 0s, true, false, ErrCanceled()},
      {"context cancelled before", 0s, 0s, false, true, ErrCanceled()},
  };
  for (const auto& c : cases) {
    auto [ctx, cancel] = c.ctx_deadline > 0s ? WithTimeout(Context::Background(), c.ctx_deadline)
                                             : WithCancel(Context::Background());
    if (c.cancel_before) cancel();
    std::thread canceller([&, cancel = cancel] {
      if (!c.cancel_later) return;
      std::this_thread::sleep_for(50ms);
      cancel();
    });
    std::optional<SteadyTime> deadline;
    if (c.deadline > 0s) deadline = std::chrono::steady_clock::now() + c.deadline;
    auto r = calls.Run(blocked(gate, 1), deadline, &ctx);
    canceller.join();
    cancel();
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().Is(c.kind)) << c.what << ": " << r.error().text();
  }
  // A context that had ended started nothing; the others still run.
  EXPECT_EQ(gate->calls.load(), 3);
  EXPECT_EQ(calls.Running(), 3);
  gate->open.Set();
  EXPECT_TRUE(eventually([&] { return calls.Running() == 0; }));
  std::lock_guard g(gate->mu);
  EXPECT_EQ(gate->values.size(), 3u);
  for (auto& v : gate->values) EXPECT_TRUE(v.expired()) << "an abandoned value was never freed";
}

TEST(BoundedCalls, PastTheCapNewCallsFailAtOnce) {
  auto gate = std::make_shared<Gate>();
  BoundedCalls<Value> calls("test-call", 2);
  for (int i = 0; i < 2; ++i) {
    auto r = calls.Run(blocked(gate, i), std::chrono::steady_clock::now() + 20ms, nullptr);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrTimeout())) << r.error().text();
  }
  auto refused = calls.Run(blocked(gate, 2), std::nullopt, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrTooManyCalls())) << refused.error().text();
  // The two abandoned calls' tasks may not have begun yet on a loaded host
  // (their callers stopped waiting after 20 ms); the refused one never begins.
  EXPECT_TRUE(eventually([&] { return gate->calls.load() == 2; })) << gate->calls.load();

  // Once the abandoned calls end, their slots are free again.
  gate->open.Set();
  EXPECT_TRUE(eventually([&] { return calls.Running() == 0; }));
  EXPECT_TRUE(gate->AllFreed());
  auto r = calls.Run(blocked(gate, 3), std::nullopt, nullptr);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*(*r)->n, 3);
}

// A call whose task cannot start (the thread or memory limit) fails at once
// as that shortage, by its errno code, so a caller can tell it from a
// lasting failure; it takes no slot and leaves no key behind.
TEST(BoundedCalls, ACallWithoutAThreadFailsAsAShortage) {
  auto gate = std::make_shared<Gate>();
  BoundedCalls<Value> calls("test-call", 1);
  Result<std::shared_ptr<const Value>> r = Error("");
  {
    testlib::NoThreadCanStart limit;
    r = calls.RunShared("k", blocked(gate, 1), std::nullopt, nullptr);
  }
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsResourceShortage(r.error())) << r.error().text();
  EXPECT_EQ(calls.Running(), 0);
  gate->open.Set();
  auto again = calls.RunShared("k", blocked(gate, 2), std::nullopt, nullptr);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*(*again)->n, 2);
  EXPECT_EQ(gate->calls.load(), 1);
}

TEST(BoundedCalls, CallsUnderOneKeyShareOneTask) {
  auto gate = std::make_shared<Gate>();
  BoundedCalls<Value> calls("test-call", 1);
  auto soon = [] { return std::chrono::steady_clock::now() + 20ms; };
  auto first = calls.RunShared("k", blocked(gate, 1), soon(), nullptr);
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().Is(ErrTimeout())) << first.error().text();
  // At the cap, the key's call is still joined; another call is refused.
  auto joined = calls.RunShared("k", blocked(gate, 2), soon(), nullptr);
  ASSERT_FALSE(joined);
  EXPECT_TRUE(joined.error().Is(ErrTimeout())) << joined.error().text();
  auto other = calls.RunShared("other", blocked(gate, 3), soon(), nullptr);
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().Is(ErrTooManyCalls())) << other.error().text();
  EXPECT_EQ(gate->calls.load(), 1);

  // A caller still waiting gets the first call's value when it ends.
  std::thread opener([gate] {
    std::this_thread::sleep_for(100ms);
    gate->open.Set();
  });
  auto shared = calls.RunShared("k", blocked(gate, 4), std::nullopt, nullptr);
  opener.join();
  ASSERT_TRUE(shared) << shared.error().text();
  EXPECT_EQ(*(*shared)->n, 1);
  EXPECT_EQ(gate->calls.load(), 1);

  // A key whose call has ended starts a new one.
  EXPECT_TRUE(eventually([&] { return calls.Running() == 0; }));
  auto again = calls.RunShared("k", blocked(gate, 5), std::nullopt, nullptr);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*(*again)->n, 5);
}

}  // namespace
}  // namespace core
