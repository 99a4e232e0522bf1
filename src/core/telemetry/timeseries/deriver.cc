// deriver.cc: rates of growing counters.
#include "core/telemetry/timeseries/deriver.h"

#include "recstream/codec.h"
#include "recstream/reader.h"
#include "recstream/writer.h"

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

namespace {

// The stored layout, kept apart from the Deriver so that its field names and
// kinds stay fixed whatever the Deriver holds in memory.
struct storedPrivate {
  double PrevVal = 0;
  uint32_t PrevTs = 0;
};
struct storedWrap {
  storedPrivate Private;
};

}  // namespace
}  // namespace core::telemetry::timeseries

namespace recstream {

using core::telemetry::timeseries::storedPrivate;
using core::telemetry::timeseries::storedWrap;

template <>
struct SchemaOf<storedPrivate> {
  static const Schema<storedPrivate>& Get() {
    static const Schema<storedPrivate> s("DeriverPrivate",
                                         Member("PrevVal", &storedPrivate::PrevVal),
                                         Member("PrevTs", &storedPrivate::PrevTs));
    return s;
  }
};

template <>
struct SchemaOf<storedWrap> {
  static const Schema<storedWrap>& Get() {
    static const Schema<storedWrap> s("DeriverWrap", Member("Private", &storedWrap::Private));
    return s;
  }
};

}  // namespace recstream

namespace core::telemetry::timeseries {

core::Result<std::string> Deriver::MarshalBinary() const {
  return recstream::Marshal(storedWrap{storedPrivate{p_.PrevVal, p_.PrevTs.Seconds()}});
}

core::Status Deriver::UnmarshalBinary(std::string_view data) {
  storedWrap v;
  if (auto st = recstream::Unmarshal(data, v); !st) return st;
  p_.PrevVal = v.Private.PrevVal;
  p_.PrevTs = ts::Ts(v.Private.PrevTs);
  return core::Ok();
}

}  // namespace core::telemetry::timeseries
