// deriver.h: Deriver, the per-second rate of a counter that only grows.
//
// Rates divide by the seconds actually elapsed since the last value, not by
// one: ticks can be late or skipped. A counter that went down (a server
// restart, a statistics reset) gives 0 rather than a huge or negative rate.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"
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
  // Takes x out of the last value, keeping its second: for a counter that
  // sums parts, a part that is gone no longer weighs on the next rate.
  void Discount(double x) { p_.PrevVal -= x; }
  ts::Ts CurrentTs() const { return p_.PrevTs; }

  const DeriverPrivate& Private() const { return p_; }

  // The stored form: one value of the local record stream, a "DeriverWrap"
  // record whose field "Private" is a "DeriverPrivate" record with the fields
  // "PrevVal" (float) and "PrevTs" (unsigned), preceded by their type
  // definitions, so that the bytes decode on their own.
  [[nodiscard]] core::Result<std::string> MarshalBinary() const;
  // Reads such bytes back. On an error of the stream the Deriver is left
  // unchanged and the error returned.
  [[nodiscard]] core::Status UnmarshalBinary(std::string_view data);

 private:
  DeriverPrivate p_;
};

}  // namespace core::telemetry::timeseries
