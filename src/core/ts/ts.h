// ts.h: Ts, whole seconds since the Unix epoch in 32 bits, and its period
// arithmetic (floor, ceil, a repeatable second within a period, days).
//
// All arithmetic is unsigned 32-bit and wraps around, as the stored form does:
// the service and the other agents of a host read these values as uint32.
#pragma once

#include <compare>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>

#include "core/clock.h"

namespace core::ts {

class Ts {
 public:
  constexpr Ts() = default;
  constexpr explicit Ts(uint32_t seconds) : s_(seconds) {}

  constexpr uint32_t Seconds() const { return s_; }
  // The start of this second, in UTC.
  WallTime Time() const;

  constexpr Ts Add(uint32_t d) const { return Ts(s_ + d); }
  // t - u, itself a count of seconds.
  constexpr Ts Sub(Ts u) const { return Ts(s_ - u.s_); }

  // Periods must be at least 1. A period of 0 would divide by zero; it gives
  // t unchanged instead of crashing.
  constexpr Ts Floor(uint32_t period) const {
    return period == 0 ? *this : Ts(s_ - s_ % period);
  }
  constexpr Ts Ceil(uint32_t period) const {
    if (period == 0 || s_ % period == 0) return *this;
    return Ts(s_ + period - s_ % period);
  }

  // A second in t .. t+period-1 that depends only on t, the period and the
  // first seed (later seeds are ignored), so every agent that seeds with the
  // same number picks the same second on every machine.
  Ts RandomlyWithinNext(uint32_t period, std::span<const uint32_t> seeds = {}) const;
  Ts RandomlyWithinNext(uint32_t period, std::initializer_list<uint32_t> seeds) const {
    return RandomlyWithinNext(period, std::span(seeds.begin(), seeds.size()));
  }
  // The same second of every window of `period` seconds: RandomlyWithinNext of
  // the start of the window that holds t.
  Ts RandomlyWithin(uint32_t period, std::span<const uint32_t> seeds = {}) const {
    return Floor(period).RandomlyWithinNext(period, seeds);
  }
  Ts RandomlyWithin(uint32_t period, std::initializer_list<uint32_t> seeds) const {
    return RandomlyWithin(period, std::span(seeds.begin(), seeds.size()));
  }

  // 00:00:00 UTC of the previous and of the next day.
  constexpr Ts Yesterday() const { return Ts(s_ - 86400).Floor(86400); }
  constexpr Ts Tomorrow() const { return Ts(s_ + 86400).Floor(86400); }

  constexpr auto operator<=>(const Ts&) const = default;

  // Whether this second is still before `due`, a second that was set at most
  // `longest` seconds after the tick that set it. A second further before
  // `due` than that means the wall clock was set back since: the wait is over
  // then, rather than lasting until the clock comes back to `due` (a day, or
  // years for a clock that had run ahead).
  constexpr bool Awaits(Ts due, uint32_t longest) const { return *this < due && due.s_ - s_ <= longest; }

 private:
  uint32_t s_ = 0;
};

// The Unix seconds of t (rounded down), cut to their low 32 bits.
Ts FromTime(WallTime t);
// The current second of `clock`'s wall time.
Ts Now(const Clock& clock = RealClock());

// Printed and written to JSON as its plain number. Templates, so that this
// header needs neither the formatter nor the JSON library.
template <typename FmtState>
void FormatValue(FmtState& st, const Ts& t) {
  st.Value(t.Seconds());
}
inline const char* FormatTypeName(const Ts*) { return "ts.Ts"; }
template <typename BasicJson>
void to_json(BasicJson& j, const Ts& t) {
  j = t.Seconds();
}
// Reading accepts only a whole number in 0..2^32-1 and throws the JSON
// library's own errors otherwise, which the caller's parse turns into its
// error: the library's unsigned conversion would wrap -1 to the year 2106,
// cut 2^32 to 1970 and take a fraction or a boolean for a second.
template <typename BasicJson>
void from_json(const BasicJson& j, Ts& t) {
  if (!j.is_number_integer()) {
    throw BasicJson::type_error::create(302, std::string("a second must be a whole number, not ") + j.type_name(), &j);
  }
  if (!j.is_number_unsigned() && j.template get<int64_t>() < 0) {
    throw BasicJson::out_of_range::create(406, "a second cannot be negative", &j);
  }
  const uint64_t v = j.template get<uint64_t>();
  if (v > UINT32_MAX) throw BasicJson::out_of_range::create(406, "a second must fit 32 bits", &j);
  t = Ts(static_cast<uint32_t>(v));
}

}  // namespace core::ts
