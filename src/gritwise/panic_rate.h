// panic_rate.h: the runner's give-up rule. Each panic adds 1/dt (dt: seconds
// since the previous panic) to a moving average of age Timeout; the runner
// gives up at a panic that finds the average above the limit, when it has been
// above the limit at every panic since it first went over and at least Timeout
// has passed since then. A panic that finds it at or below the limit starts
// the window afresh.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/clock.h"
#include "ewma/ewma.h"

namespace gritwise {

class PanicRate {
 public:
  // rate_limit > 0 and timeout > 0 (the runner fills in its defaults first).
  PanicRate(double rate_limit, core::Duration timeout, core::SteadyTime start);

  // Records one panic at `now` (steady) / `wall` (its wall-clock reading);
  // true when the runner must give up.
  bool OnPanic(core::SteadyTime now, core::WallTime wall);

  int64_t Count() const { return count_; }
  double Average() const { return average_->Value(); }
  // "giving up after %d errors at %.2f/sec since %s".
  std::string GiveUpText() const;

 private:
  double limit_;
  core::Duration timeout_;
  std::unique_ptr<ewma::MovingAverage> average_;
  int64_t count_ = 0;
  core::SteadyTime last_panic_;
  std::optional<core::SteadyTime> over_since_;
  core::WallTime over_since_wall_;
  bool below_limit_ = true;
  bool within_timeout_ = true;
};

}  // namespace gritwise
