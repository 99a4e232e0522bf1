// deriver.cc: rates of growing counters.
#include "core/telemetry/timeseries/deriver.h"

namespace core::telemetry::timeseries {

double Deriver::Derivative(double x, ts::Ts t) const {
  // The comparison is false for a NaN on either side, which gives 0 too.
  if (p_.PrevTs.Seconds() == 0 || t <= p_.PrevTs || !(x >= p_.PrevVal)) return 0;
  return (x - p_.PrevVal) / static_cast<double>(t.Seconds() - p_.PrevTs.Seconds());
}

double Deriver::Add(double x, ts::Ts t) {
  double rate = Derivative(x, t);
  p_.PrevVal = x;
  p_.PrevTs = t;
  return rate;
}

}  // namespace core::telemetry::timeseries
