// clock.h: the source of time for everything that waits or stamps, so tests can
// drive time with FakeClock instead of sleeping.
//
// Wall time (Now) is for stamps and alignment; steady time (Steady) is for
// intervals and deadlines. AfterFunc runs a function once after a steady
// interval, on a thread the clock owns (RealClock) or inside Advance (FakeClock).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/saturating.h"

namespace core {

using Duration = std::chrono::nanoseconds;
using WallTime = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;

// One pending call of AfterFunc.
class TimerHandle {
 public:
  virtual ~TimerHandle() = default;
  // Cancels the call. True when it had not run yet (and now never will);
  // false when it has run or is running.
  virtual bool Stop() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime Now() const = 0;
  virtual SteadyTime Steady() const = 0;
  // `fn` must not block for long: real timers share one thread.
  virtual std::shared_ptr<TimerHandle> AfterFunc(Duration d, std::function<void()> fn) = 0;
};

// The process clock. Its timer thread lives for the whole process.
Clock& RealClock();

// A clock that moves only when told. Timers due at or before the new time run
// inside Advance/Set, on the calling thread, in due order.
class FakeClock : public Clock {
 public:
  explicit FakeClock(WallTime start = WallTime(std::chrono::seconds(1'700'000'000)));
  WallTime Now() const override;
  SteadyTime Steady() const override;
  std::shared_ptr<TimerHandle> AfterFunc(Duration d, std::function<void()> fn) override;

  // Moves both clocks forward by d, running due timers.
  void Advance(Duration d);
  // Sets the wall clock without moving the steady clock (a clock step).
  void SetWall(WallTime t);
  // Number of timers not yet run or stopped.
  size_t PendingTimers() const;

 private:
  struct Pending;
  mutable std::mutex mu_;
  WallTime wall_;
  SteadyTime steady_;
  uint64_t seq_ = 0;
  std::vector<std::shared_ptr<Pending>> timers_;
};

}  // namespace core
