// latch.h: a one-shot broadcast. Once Set, every present and future waiter
// passes. Used for "done" signals (contexts, shut-down, timers).
#pragma once

#include <chrono>
#include <mutex>

#include "core/clock.h"
#include "core/condvar.h"
#include "core/waker.h"

namespace core {

class Latch : public Waitable {
 public:
  Latch() = default;
  Latch(const Latch&) = delete;
  Latch& operator=(const Latch&) = delete;

  // Idempotent. True for the call that set it.
  bool Set() {
    std::lock_guard lk(mu_);
    if (set_) return false;
    set_ = true;
    cv_.notify_all();
    wakers_.NotifyAll();
    return true;
  }
  bool IsSet() const {
    std::lock_guard lk(mu_);
    return set_;
  }
  void Wait() const {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return set_; });
  }
  // False when the deadline passed first.
  bool WaitUntil(SteadyTime deadline) const {
    std::unique_lock lk(mu_);
    return cv_.wait_until(lk, deadline, [&] { return set_; });
  }
  bool WaitFor(Duration d) const {
    return WaitUntil(AddSaturating(std::chrono::steady_clock::now(), d));
  }

  void AddWaker(Waker* w) override {
    std::lock_guard lk(mu_);
    wakers_.Add(w);
    if (set_) w->Notify();
  }
  void RemoveWaker(Waker* w) override {
    std::lock_guard lk(mu_);
    wakers_.Remove(w);
  }

 private:
  mutable std::mutex mu_;
  mutable CondVar cv_;
  bool set_ = false;
  WakerList wakers_;
};

}  // namespace core
