// semaphore.h: a counting semaphore that serves waiters in the order they
// began to wait.
//
// A condition variable wakes an arbitrary waiter, and a newcomer may take a
// freed unit before the woken one runs; here a freed unit is handed to the
// longest waiter directly, so no waiter can be overtaken.
//
//   core::FairSemaphore slots(2);
//   if (!slots.TryAcquire()) slots.Acquire();
//   ...
//   slots.Release();
#pragma once

#include <cstdint>
#include <list>
#include <mutex>

#include "core/condvar.h"

namespace core {

class FairSemaphore {
 public:
  explicit FairSemaphore(int64_t units) : free_(units) {}
  FairSemaphore(const FairSemaphore&) = delete;
  FairSemaphore& operator=(const FairSemaphore&) = delete;

  // Takes a unit only if one is free and nobody waits for one.
  bool TryAcquire() {
    std::lock_guard lk(mu_);
    if (free_ > 0 && waiters_.empty()) {
      --free_;
      return true;
    }
    return false;
  }

  // Waits, behind every earlier waiter, for a unit.
  void Acquire() {
    std::unique_lock lk(mu_);
    if (free_ > 0 && waiters_.empty()) {
      --free_;
      return;
    }
    Waiter w;
    waiters_.push_back(&w);  // removed by the Release that grants it
    w.cv.wait(lk, [&] { return w.granted; });
  }

  // Gives a unit back: to the longest waiter, else to the pool. Never waits.
  void Release() {
    std::lock_guard lk(mu_);
    if (!waiters_.empty()) {
      Waiter* w = waiters_.front();
      waiters_.pop_front();
      w->granted = true;
      w->cv.notify_one();
      return;
    }
    ++free_;
  }

  // Units free now (for tests and statistics).
  int64_t Free() const {
    std::lock_guard lk(mu_);
    return free_;
  }
  // Tasks waiting now.
  int64_t Waiting() const {
    std::lock_guard lk(mu_);
    return static_cast<int64_t>(waiters_.size());
  }

 private:
  struct Waiter {
    CondVar cv;
    bool granted = false;
  };
  mutable std::mutex mu_;
  int64_t free_;
  std::list<Waiter*> waiters_;
};

}  // namespace core
