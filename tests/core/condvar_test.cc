// CondVar: wake-ups, time-outs and the state of the mutex a woken waiter holds.
#include "core/condvar.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <thread>
#include <vector>

namespace core {
namespace {

using namespace std::chrono_literals;

// glibc's lock word: 0 free, 1 held, 2 held with (maybe) sleepers, whose
// unlock then makes a futex call.
int lockWord(std::mutex& mu) { return mu.native_handle()->__data.__lock; }

TEST(CondVar, NotifyWakesWaiters) {
  struct Case {
    const char* name;
    int waiters;
    bool all;
  };
  for (const Case& c : {Case{"one waiter, notify_one", 1, false},
                        Case{"four waiters, notify_all", 4, true},
                        Case{"four waiters, notify_one each", 4, false}}) {
    std::mutex mu;
    CondVar cv;
    int ready = 0, woken = 0, tokens = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < c.waiters; ++i) {
      threads.emplace_back([&] {
        std::unique_lock lk(mu);
        ++ready;
        cv.wait(lk, [&] { return tokens > 0; });
        if (!c.all) --tokens;
        ++woken;
      });
    }
    for (;;) {
      std::lock_guard lk(mu);
      if (ready == c.waiters) break;
    }
    for (int i = 0; i < (c.all ? 1 : c.waiters); ++i) {
      {
        std::lock_guard lk(mu);
        ++tokens;
      }
      if (c.all) {
        cv.notify_all();
      } else {
        cv.notify_one();
      }
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(woken, c.waiters) << c.name;
  }
}

TEST(CondVar, DeadlinePassesWithoutNotify) {
  std::mutex mu;
  CondVar cv;
  std::unique_lock lk(mu);
  for (auto deadline : {std::chrono::steady_clock::now() - 1s, std::chrono::steady_clock::time_point{},
                        std::chrono::steady_clock::now() + 20ms}) {
    EXPECT_FALSE(cv.wait_until(lk, deadline, [] { return false; }));
    EXPECT_TRUE(lk.owns_lock());
  }
  EXPECT_TRUE(cv.wait_until(lk, std::chrono::steady_clock::now() - 1s, [] { return true; }))
      << "a predicate already true wins over a passed deadline";
}

TEST(CondVar, NotifyBeforeDeadline) {
  std::mutex mu;
  CondVar cv;
  bool set = false;
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    std::lock_guard lk(mu);
    set = true;
    cv.notify_one();
  });
  std::unique_lock lk(mu);
  EXPECT_TRUE(cv.wait_until(lk, std::chrono::steady_clock::now() + 60s, [&] { return set; }));
  lk.unlock();
  t.join();
}

// The point of the type: a waiter that was woken (or timed out) takes its
// mutex back as a plain locker, so the unlock after every wake-up makes no
// futex call for nobody.
TEST(CondVar, WokenWaiterHoldsMutexUncontended) {
  std::mutex mu;
  CondVar cv;
  bool set = false;
  std::atomic<bool> waiting{false};
  int word_after_wake = -1, word_after_timeout = -1;
  std::thread t([&] {
    std::unique_lock lk(mu);
    waiting = true;
    cv.wait(lk, [&] { return set; });
    word_after_wake = lockWord(mu);
    EXPECT_FALSE(cv.wait_until(lk, std::chrono::steady_clock::now() + 5ms, [] { return false; }));
    word_after_timeout = lockWord(mu);
  });
  while (!waiting) std::this_thread::yield();
  {
    std::lock_guard lk(mu);
    set = true;
  }
  cv.notify_one();
  t.join();
  EXPECT_EQ(word_after_wake, 1);
  EXPECT_EQ(word_after_timeout, 1);
}

}  // namespace
}  // namespace core
