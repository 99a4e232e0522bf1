// condvar.h: CondVar, the condition variable of the kit's queues, latches and
// timers: std::condition_variable's operations over a std::mutex, on a futex.
//
// glibc's condition variable takes the mutex back, after every wake-up and
// time-out, marked as contended, so the unlock that follows always makes a
// futex call, almost always waking nobody: one system call for nothing per
// tick received, value passed between tasks and select woken. Here the
// waiter takes the mutex back as any locker does, and a notify with nobody
// waiting makes no call at all.
//
// Linux only. Waits return for spurious wake-ups too, as the standard one's
// may: callers wait in a loop or with a predicate.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>  // std::cv_status
#include <cstdint>
#include <mutex>

namespace core {

class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  // Wake one waiter (or more: never fewer) / every waiter. Either with or
  // without the waiters' mutex held, after the state they wait for changed
  // under it.
  void notify_one() noexcept { wake(/*all=*/false); }
  void notify_all() noexcept { wake(/*all=*/true); }

  // Requires: lk holds the mutex that guards the state waited for.
  void wait(std::unique_lock<std::mutex>& lk) { waitUntil(lk, nullptr); }
  template <typename Pred>
  void wait(std::unique_lock<std::mutex>& lk, Pred ready) {
    while (!ready()) wait(lk);
  }
  // The steady clock's deadlines only: the futex waits on CLOCK_MONOTONIC.
  template <typename Dur>
  std::cv_status wait_until(std::unique_lock<std::mutex>& lk,
                            std::chrono::time_point<std::chrono::steady_clock, Dur> deadline) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch());
    return waitUntil(lk, &ns) ? std::cv_status::no_timeout : std::cv_status::timeout;
  }
  // False when the deadline passed with `ready` still false.
  template <typename Dur, typename Pred>
  bool wait_until(std::unique_lock<std::mutex>& lk,
                  std::chrono::time_point<std::chrono::steady_clock, Dur> deadline, Pred ready) {
    while (!ready()) {
      if (wait_until(lk, deadline) == std::cv_status::timeout) return ready();
    }
    return true;
  }

 private:
  // False on time-out. `deadline` null: none.
  bool waitUntil(std::unique_lock<std::mutex>& lk, const std::chrono::nanoseconds* deadline);
  void wake(bool all) noexcept;

  // Bumped by every notify that finds a waiter: a waiter sleeps only while it
  // still holds the value it read under the mutex, so a notify between its
  // unlock and its sleep is not lost.
  std::atomic<uint32_t> seq_{0};
  // Waiters between registering under the mutex and waking.
  std::atomic<uint32_t> waiters_{0};
};

}  // namespace core
