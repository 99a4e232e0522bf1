// time.h: the time value that drivers and callers exchange: an instant to the
// nanosecond together with the zone it is expressed in (a named zone or a fixed offset).
//
// PostgreSQL timestamps run from 4713 BC to 294276 AD, far outside what 64 bits
// of nanoseconds hold, so an instant is whole seconds since 1970-01-01 UTC on the
// proleptic Gregorian calendar plus a nanosecond part.
//
//   auto t = sql::Time::Date(2021, 3, 30, 12, 34, 56, 500'000'000, sql::Location::Fixed("", 7200));
//   t.UTC().Fields().hour  // 10
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace date {
class time_zone;
}

namespace core {
class FmtState;
}

namespace sql {

// A time zone. Locations live for the whole process (they are interned), so a
// Time holds a plain pointer and copies cheaply.
class Location {
 public:
  // "UTC", offset 0.
  static const Location* UTC();
  // A zone of one fixed offset (seconds east of UTC) and no daylight saving.
  // The same name and offset always give the same object.
  static const Location* Fixed(std::string_view name, int32_t offset_seconds);
  // A zone of the time-zone database ("Europe/Berlin", "UTC", "Etc/GMT+5").
  // Error: `unknown time zone <name>`.
  static core::Result<const Location*> Load(std::string_view name);

  // "" for an unnamed fixed zone.
  const std::string& Name() const { return name_; }
  bool IsFixed() const { return zone_ == nullptr; }

  struct Info {
    int32_t offset;      // seconds east of UTC
    std::string abbrev;  // "CEST", "UTC"; for unnamed fixed zones ""
  };
  // The offset and abbreviation in force at this instant.
  Info Lookup(int64_t unix_seconds) const;
  // The offset alone (no text is made: the decoders ask this per value).
  int32_t OffsetAt(int64_t unix_seconds) const;

  Location(const Location&) = delete;
  Location& operator=(const Location&) = delete;

 private:
  Location(std::string name, int32_t offset, const date::time_zone* zone)
      : name_(std::move(name)), offset_(offset), zone_(zone) {}
  friend struct LocationRegistry;
  friend class Time;

  std::string name_;
  int32_t offset_ = 0;                    // fixed zones
  const date::time_zone* zone_ = nullptr;  // named zones
};

class Time {
 public:
  // Civil fields of a time in its zone.
  struct Civil {
    int64_t year = 1;  // astronomical: 0 is 1 BC, -1 is 2 BC
    int month = 1;     // 1..12
    int day = 1;       // 1..31
    int hour = 0, minute = 0, second = 0;
    int32_t nanosecond = 0;
    int32_t offset = 0;  // seconds east of UTC
  };

  // The zero time: 0001-01-01 00:00:00 UTC (IsZero).
  Time() = default;

  // seconds and nanoseconds since 1970-01-01 UTC; nsec may be outside
  // [0, 1e9) and is normalised.
  static Time Unix(int64_t sec, int64_t nsec, const Location* loc = Location::UTC());
  // The civil time in loc. Fields out of range roll over as calendar arithmetic
  // does: month 13 is January of the next year, 30 February is 1 or 2 March,
  // second 60 is the next minute. In a named zone a civil time that occurs twice
  // takes the first; one skipped by a jump forward is read with the offset before it.
  static Time Date(int64_t year, int month, int day, int hour, int minute, int second,
                   int64_t nsec, const Location* loc);
  // System clock time (nanosecond resolution), in UTC.
  static Time FromSys(std::chrono::system_clock::time_point tp);
  static Time Now();

  int64_t UnixSeconds() const { return sec_; }
  int32_t Nanosecond() const { return nsec_; }
  const Location* Loc() const { return loc_ ? loc_ : Location::UTC(); }
  // The same instant, expressed in loc.
  Time In(const Location* loc) const { return Time(sec_, nsec_, loc); }
  Time UTC() const { return In(Location::UTC()); }

  Civil Fields() const;
  int32_t Offset() const { return Loc()->OffsetAt(sec_); }

  // Adds years, months and days to the civil date, keeping the time of day and
  // the zone, then normalises (29 February plus one year is 1 March).
  Time AddDate(int64_t years, int64_t months, int64_t days) const;
  Time Add(std::chrono::nanoseconds d) const;

  bool IsZero() const { return sec_ == kZeroSeconds && nsec_ == 0; }
  // Same instant, whatever the zones.
  bool Equal(const Time& o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }
  bool Before(const Time& o) const { return sec_ < o.sec_ || (sec_ == o.sec_ && nsec_ < o.nsec_); }
  bool After(const Time& o) const { return o.Before(*this); }
  // Same instant and the same zone object.
  bool operator==(const Time& o) const { return Equal(o) && Loc() == o.Loc(); }

  // Saturates at the limits of the system clock's range.
  std::chrono::system_clock::time_point ToSys() const;

  // "2006-01-02 15:04:05.999999999 -0700 MST": the fraction without trailing
  // zeros (left out when zero); the zone abbreviation, or the offset as
  // "+0200" when the zone has none. Years below 1 are written as negative
  // astronomical years.
  std::string String() const;

 private:
  static constexpr int64_t kZeroSeconds = -62135596800;  // 0001-01-01T00:00:00Z
  Time(int64_t sec, int32_t nsec, const Location* loc) : sec_(sec), nsec_(nsec), loc_(loc) {}

  int64_t sec_ = kZeroSeconds;
  int32_t nsec_ = 0;
  const Location* loc_ = nullptr;  // nullptr: UTC
};

void FormatValue(core::FmtState& st, const Time& t);
inline const char* FormatTypeName(const Time*) { return "sql.Time"; }

// Days since 1970-01-01 of a proleptic Gregorian date, and back; any int64 year.
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day);
void CivilFromDays(int64_t days, int64_t* year, unsigned* month, unsigned* day);

}  // namespace sql
