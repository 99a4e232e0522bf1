// deriver.h: Deriver, the per-second rate of a counter that only grows.
//
// Rates divide by the seconds actually elapsed since the last value, not by
// one: ticks can be late or skipped. A counter that went down (a server
// restart, a statistics reset) gives 0 rather than a huge or negative rate.
#pragma once

#include "core/ts/ts.h"

namespace core::telemetry::timeseries {

struct DeriverPrivate {
  double PrevVal = 0;
  ts::Ts PrevTs;  // 0: no value yet
};

// A zero Deriver is ready for use; each counter embeds its own.
class Deriver {
 public:
  // The rate of x at t, then x and t become the last value, in every case.
  double Add(double x, ts::Ts t);
  // The rate of x at t, storing nothing.
  double Derivative(double x, ts::Ts t) const;
  // Moves the last second to t, keeping the last value.
  void Advance(ts::Ts t) { p_.PrevTs = t; }
  ts::Ts CurrentTs() const { return p_.PrevTs; }

  const DeriverPrivate& Private() const { return p_; }

 private:
  DeriverPrivate p_;
};

}  // namespace core::telemetry::timeseries
