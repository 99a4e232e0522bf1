// deriver.cc: rates of growing counters.
#include "core/telemetry/timeseries/deriver.h"

#include <algorithm>
#include <cstring>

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
  std::string out;
  // Numbers of its own: the bytes stand alone, whatever else the process
  // has written on its streams.
  recstream::TypeNumbers numbers;
  recstream::Writer w(
      [&](const char* p, size_t n) {
        out.append(p, n);
        return core::Ok();
      },
      numbers);
  storedWrap v{storedPrivate{p_.PrevVal, p_.PrevTs.Seconds()}};
  if (auto st = w.Write(v); !st) return st.error();
  return out;
}

core::Status Deriver::UnmarshalBinary(std::string_view data) {
  size_t pos = 0;
  recstream::Reader r([&](char* p, size_t n) -> core::Result<size_t> {
    size_t k = std::min(n, data.size() - pos);
    if (k > 0) std::memcpy(p, data.data() + pos, k);
    pos += k;
    return k;
  });
  storedWrap v;
  if (auto st = r.Read(v); !st) return st;
  p_.PrevVal = v.Private.PrevVal;
  p_.PrevTs = ts::Ts(v.Private.PrevTs);
  return core::Ok();
}

}  // namespace core::telemetry::timeseries
