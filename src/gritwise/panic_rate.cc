// panic_rate.cc: the smoothed panic rate and the give-up rule.
#include "gritwise/panic_rate.h"

#include "core/format.h"

namespace gritwise {
namespace {

// The reference point of the monotonic reading in the give-up text.
const core::SteadyTime g_process_start = std::chrono::steady_clock::now();

double seconds(core::Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

PanicRate::PanicRate(double rate_limit, core::Duration timeout, core::SteadyTime start)
    : limit_(rate_limit),
      timeout_(timeout),
      average_(ewma::NewMovingAverage(seconds(timeout))),
      last_panic_(start) {}

bool PanicRate::OnPanic(core::SteadyTime now, core::WallTime wall) {
  ++count_;
  double dt = seconds(now - last_panic_);
  if (dt > 0) {
    average_->Add(1 / dt);
    if (average_->Value() > limit_) {
      if (below_limit_) {
        over_since_ = now;
        over_since_wall_ = wall;
      }
      // As elapsed time, so that the longest time-out an option can give
      // does not overflow the clock reading and end the window at once.
      within_timeout_ = now - *over_since_ < timeout_;
      below_limit_ = false;
    } else {
      below_limit_ = true;
    }
  }
  last_panic_ = now;
  return !below_limit_ && !within_timeout_;
}

std::string PanicRate::GiveUpText() const {
  std::string since = core::Sprintf("%v", over_since_wall_);
  if (over_since_) since += core::Sprintf(" m=+%.9f", seconds(*over_since_ - g_process_start));
  return core::Sprintf("giving up after %d errors at %.2f/sec since %s", count_, Average(), since);
}

}  // namespace gritwise
