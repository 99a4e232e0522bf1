// waker.h: what lets one thread wait for "whichever comes first" over several
// channels and latches (see select.h). A waitable object keeps the wakers of
// the threads blocked on it and notifies them on every change of state.
#pragma once

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include "core/condvar.h"

namespace core {

class Waker {
 public:
  // Notifies after letting go of mu_, so the woken thread does not block on
  // it at once. The waker stays valid meanwhile: it is notified only under the
  // mutex of the object it is registered with, and its owner unregisters it
  // under that same mutex before destroying it.
  void Notify() {
    {
      std::lock_guard lk(mu_);
      fired_ = true;
    }
    cv_.notify_all();
  }
  // Waits until notified or the deadline passes; resets the flag. False on timeout.
  bool Wait(std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock lk(mu_);
    if (deadline) {
      if (!cv_.wait_until(lk, *deadline, [&] { return fired_; })) return false;
    } else {
      cv_.wait(lk, [&] { return fired_; });
    }
    fired_ = false;
    return true;
  }

 private:
  std::mutex mu_;
  CondVar cv_;
  bool fired_ = false;
};

// The list of wakers inside a waitable object. Requires: the owner's mutex held.
class WakerList {
 public:
  void Add(Waker* w) { list_.push_back(w); }
  void Remove(Waker* w) { list_.erase(std::remove(list_.begin(), list_.end(), w), list_.end()); }
  void NotifyAll() {
    for (Waker* w : list_) w->Notify();
  }

 private:
  std::vector<Waker*> list_;
};

// Something a Select can wait on.
class Waitable {
 public:
  virtual ~Waitable() = default;
  virtual void AddWaker(Waker* w) = 0;
  virtual void RemoveWaker(Waker* w) = 0;
};

}  // namespace core
