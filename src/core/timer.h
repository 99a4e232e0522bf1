// timer.h: a one-shot timer whose Fired() latch is set after its duration.
// Stop says whether it stopped the timer before it fired.
#pragma once

#include <memory>

#include "core/clock.h"
#include "core/latch.h"

namespace core {

class Timer {
 public:
  Timer(Duration d, Clock& clock = RealClock()) : fired_(std::make_shared<Latch>()) {
    auto f = fired_;
    handle_ = clock.AfterFunc(d, [f] { f->Set(); });
  }
  ~Timer() { handle_->Stop(); }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  Latch& Fired() { return *fired_; }
  // True when the timer had not fired yet and now never will.
  bool Stop() { return handle_->Stop(); }

 private:
  std::shared_ptr<Latch> fired_;
  std::shared_ptr<TimerHandle> handle_;
};

}  // namespace core
