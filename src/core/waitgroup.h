// waitgroup.h: waits for a set of tasks to finish.
#pragma once

#include <cassert>
#include <cstdint>
#include <mutex>

#include "core/clock.h"
#include "core/condvar.h"

namespace core {

class WaitGroup {
 public:
  void Add(int64_t n = 1) {
    std::lock_guard lk(mu_);
    count_ += n;
    assert(count_ >= 0);
    if (count_ <= 0) cv_.notify_all();
  }
  void Done() { Add(-1); }
  void Wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return count_ <= 0; });
  }
  // False when the deadline passed first.
  bool WaitUntil(SteadyTime deadline) {
    std::unique_lock lk(mu_);
    return cv_.wait_until(lk, deadline, [&] { return count_ <= 0; });
  }

 private:
  std::mutex mu_;
  CondVar cv_;
  int64_t count_ = 0;
};

}  // namespace core
