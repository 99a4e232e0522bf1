// time.cc: time values and interned zones over the time-zone database.
#include "sql/time.h"

#include <date/tz.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include "core/format.h"

namespace sql {

// Civil-date arithmetic on the proleptic Gregorian calendar for any int64 year
// (the era algorithm: 400-year cycles of 146097 days).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Counting years from March puts the leap day last, so the month formula below needs no
  // leap-year case; January and February go to the year before.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first: y = -1 gives era -1 and
  // yoe 399, not era 0 with a negative yoe.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;                                  // [0, 399]
  // March is month 0 here. For 1970-01-01, y is 1969, so era = 4, yoe = 369, doy = 306 and doe =
  // 135080; 4 * 146097 + 135080 - 719468 gives 0.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;  // [0, 365]
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;          // [0, 146096]
  return era * 146097 + doe - 719468;
}

// Inverse of DaysFromCivil: undoes the epoch shift, splits off the era, then finds the year, the
// day within it and the month, all in March-based years until the last step.
void CivilFromDays(int64_t z, int64_t* year, unsigned* month, unsigned* day) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // The corrections take out leap days before dividing by 365. On the last day of an era, doe =
  // 146096, the sum is 146096 - 100 + 4 - 1 = 145999, which gives 399; without the last term it
  // would be 400, outside the era.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const unsigned d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  // mp 0..9 are March to December, 10 and 11 January and February, whose calendar year is one
  // later than y.
  const unsigned m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  *year = y + (m <= 2);
  *month = m;
  *day = d;
}

namespace {

// Rounds toward negative infinity, which times before 1970 need: -1 / 86400 is 0, but floorDiv
// gives -1, leaving 86399 seconds into the day before. The remainder a - q * b is never negative
// for a positive b.
int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// The zone database works on years -32767..32767; zone rules are constant far
// from the present, so instants beyond are looked up at the edge.
constexpr int64_t kLookupMin = -1000000000000;  // about year -29700
constexpr int64_t kLookupMax = 1000000000000;   // about year 33658

int64_t clampLookup(int64_t s) { return std::clamp(s, kLookupMin, kLookupMax); }

}  // namespace

// Owns every Location for the life of the process.
struct LocationRegistry {
  // Guards both maps. Entries are added but never removed, and each Location sits behind its own
  // unique_ptr, so pointers handed out stay valid as the maps grow.
  std::mutex mu;
  std::map<std::pair<std::string, int32_t>, std::unique_ptr<Location>> fixed;
  std::map<std::string, std::unique_ptr<Location>, std::less<>> named;

  static LocationRegistry& Get() {
    static auto* r = new LocationRegistry;  // never destroyed: Times may outlive static destruction
    return *r;
  }
  // The constructor of Location is private and this struct is its friend, which is why
  // std::make_unique cannot be used instead.
  static Location* Make(std::string name, int32_t offset, const date::time_zone* zone) {
    return new Location(std::move(name), offset, zone);
  }
};

const Location* Location::UTC() {
  // Goes through the registry, so Fixed("UTC", 0) yields this same pointer. Time::Unix and
  // operator== compare zones by address and rely on that.
  static const Location* utc = Fixed("UTC", 0);
  return utc;
}

const Location* Location::Fixed(std::string_view name, int32_t offset_seconds) {
  auto& r = LocationRegistry::Get();
  std::lock_guard lk(r.mu);
  auto key = std::make_pair(std::string(name), offset_seconds);
  auto it = r.fixed.find(key);
  if (it != r.fixed.end()) return it->second.get();
  auto* loc = LocationRegistry::Make(std::string(name), offset_seconds, nullptr);
  r.fixed.emplace(std::move(key), std::unique_ptr<Location>(loc));
  return loc;
}

core::Result<const Location*> Location::Load(std::string_view name) {
  if (name == "UTC" || name.empty()) return UTC();
  auto& r = LocationRegistry::Get();
  {
    // Held only for the lookup, so that a search of the zone database does not block other
    // callers.
    std::lock_guard lk(r.mu);
    auto it = r.named.find(name);
    if (it != r.named.end()) return static_cast<const Location*>(it->second.get());
  }
  const date::time_zone* zone = nullptr;
  // locate_zone throws for a name it does not know; the exception is turned into an error result
  // here.
  try {
    zone = date::locate_zone(std::string(name));
  } catch (const std::exception&) {
    zone = nullptr;
  }
  if (zone == nullptr) return core::Error(core::Sprintf("unknown time zone %s", name));
  std::lock_guard lk(r.mu);
  // Another task may have interned the name while the lock was free. Without this second look,
  // emplace would refuse the duplicate and destroy the new Location, and the pointer returned
  // below would dangle.
  auto it = r.named.find(name);
  if (it != r.named.end()) return static_cast<const Location*>(it->second.get());
  auto* loc = LocationRegistry::Make(std::string(name), 0, zone);
  r.named.emplace(std::string(name), std::unique_ptr<Location>(loc));
  return static_cast<const Location*>(loc);
}

Location::Info Location::Lookup(int64_t unix_seconds) const {
  if (zone_ == nullptr) return {offset_, name_};
  auto info = zone_->get_info(date::sys_seconds(std::chrono::seconds(clampLookup(unix_seconds))));
  return {static_cast<int32_t>(info.offset.count()), info.abbrev};
}

int32_t Location::OffsetAt(int64_t unix_seconds) const {
  if (zone_ == nullptr) return offset_;
  // Values of one result mostly fall into one span between two transitions;
  // remembering the last span per task spares the zone database's search.
  struct Span {
    const Location* loc = nullptr;
    int64_t begin = 0, end = 0;
    int32_t offset = 0;
  };
  // One slot serves every named zone, hence the test on loc. Comparing addresses is sound because
  // Locations are never freed, so an address cannot come to mean another zone. The initial null
  // loc matches nothing.
  thread_local Span last;
  const int64_t s = clampLookup(unix_seconds);
  if (last.loc == this && s >= last.begin && s < last.end) return last.offset;
  auto info = zone_->get_info(date::sys_seconds(std::chrono::seconds(s)));
  last = Span{this, info.begin.time_since_epoch().count(), info.end.time_since_epoch().count(),
              static_cast<int32_t>(info.offset.count())};
  return last.offset;
}

Time Time::Unix(int64_t sec, int64_t nsec, const Location* loc) {
  // Carries whole seconds out of nsec, rounding down: sec 0 with nsec -1 becomes sec -1 with nsec
  // 999999999. Before and Equal depend on nsec staying in [0, 1e9).
  sec += floorDiv(nsec, 1'000'000'000);
  nsec -= floorDiv(nsec, 1'000'000'000) * 1'000'000'000;
  return Time(sec, static_cast<int32_t>(nsec), loc == Location::UTC() ? nullptr : loc);
}

Time Time::Date(int64_t year, int month, int day, int hour, int minute, int second, int64_t nsec,
                const Location* loc) {
  if (loc == nullptr) loc = Location::UTC();
  // Normalise month into 1..12 first, then let the day count absorb the rest.
  int64_t m0 = static_cast<int64_t>(month) - 1;
  // Month 0 gives m0 = -1, which becomes December (m0 = 11) of the year before.
  year += floorDiv(m0, 12);
  m0 -= floorDiv(m0, 12) * 12;
  // Counting from the first of the month lets any day roll over: 30 February 2021 is 1 February
  // plus 29 days, 2 March.
  int64_t days = DaysFromCivil(year, static_cast<unsigned>(m0 + 1), 1) + (day - 1);
  int64_t local = days * 86400 + static_cast<int64_t>(hour) * 3600 +
                  static_cast<int64_t>(minute) * 60 + second;
  local += floorDiv(nsec, 1'000'000'000);
  nsec -= floorDiv(nsec, 1'000'000'000) * 1'000'000'000;
  int64_t offset = 0;
  // A fixed zone has one offset for all instants, so the argument 0 is arbitrary.
  if (loc->IsFixed()) {
    offset = loc->OffsetAt(0);
  } else {
    auto li = loc->zone_->get_info(date::local_seconds(std::chrono::seconds(clampLookup(local))));
    // Unique and ambiguous: the first reading; nonexistent: the offset in
    // force before the jump (first), which maps the skipped time past it.
    offset = li.first.offset.count();
  }
  // For a skipped time such as 02:30 on 2021-03-28 in Europe/Berlin, the offset before the jump is
  // 3600, giving 01:30 UTC, which reads back as 03:30.
  return Unix(local - offset, nsec, loc);
}

Time Time::FromSys(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return Unix(0, ns, Location::UTC());
}

Time Time::Now() { return FromSys(std::chrono::system_clock::now()); }

Time::Civil Time::Fields() const {
  Civil c;
  c.offset = Offset();
  int64_t local = sec_ + c.offset;
  // Floor division keeps secs in 0..86399 before 1970 too: local = -1 is day -1 and 23:59:59.
  int64_t days = floorDiv(local, 86400);
  int64_t secs = local - days * 86400;
  unsigned m = 0, d = 0;
  CivilFromDays(days, &c.year, &m, &d);
  c.month = static_cast<int>(m);
  c.day = static_cast<int>(d);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  c.nanosecond = nsec_;
  return c;
}

// Months are applied first and days after, counted from the first of the resulting month: 31
// January 2021 plus one month is 1 February plus 30 days, 3 March.
Time Time::AddDate(int64_t years, int64_t months, int64_t days) const {
  Civil c = Fields();
  int64_t m0 = c.month - 1 + months;
  int64_t y = c.year + years + floorDiv(m0, 12);
  m0 -= floorDiv(m0, 12) * 12;
  int64_t day_count = DaysFromCivil(y, static_cast<unsigned>(m0 + 1), 1) + (c.day - 1) + days;
  int64_t yy = 0;
  unsigned mm = 0, dd = 0;
  // Turned back into a date because Date takes an int day, while days is an int64. Date then looks
  // up the offset anew, so the time of day survives a daylight-saving change.
  CivilFromDays(day_count, &yy, &mm, &dd);
  return Date(yy, static_cast<int>(mm), static_cast<int>(dd), c.hour, c.minute, c.second,
              c.nanosecond, Loc());
}

Time Time::Add(std::chrono::nanoseconds d) const {
  int64_t n = d.count();
  // For a negative d both the quotient and the remainder are zero or negative; Unix brings the
  // nanosecond part back into range.
  return Unix(sec_ + n / 1'000'000'000, nsec_ + n % 1'000'000'000, loc_);
}

std::chrono::system_clock::time_point Time::ToSys() const {
  using std::chrono::nanoseconds;
  // One second below the limit, so that adding nsec_ to the product cannot overflow.
  constexpr int64_t kMaxSec = INT64_MAX / 1'000'000'000 - 1;
  if (sec_ > kMaxSec) return std::chrono::system_clock::time_point::max();
  if (sec_ < -kMaxSec) return std::chrono::system_clock::time_point::min();
  auto ns = nanoseconds(sec_ * 1'000'000'000 + nsec_);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(ns));
}

std::string Time::String() const {
  Civil c = Fields();
  auto info = Loc()->Lookup(sec_);
  std::string out = core::Sprintf("%04d-%02d-%02d %02d:%02d:%02d", c.year, c.month, c.day, c.hour,
                                  c.minute, c.second);
  if (c.nanosecond != 0) {
    // Padded to nine digits before trimming, so leading zeros keep their place: 5000000 ns becomes
    // "005".
    std::string frac = core::Sprintf("%09d", c.nanosecond);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  int32_t off = c.offset;
  char sign = off < 0 ? '-' : '+';
  // The sign is taken off first, since / and % on a negative offset would give negative parts:
  // -12600 prints as -0330.
  if (off < 0) off = -off;
  out += core::Sprintf(" %c%02d%02d", sign, off / 3600, off / 60 % 60);
  // Some historical offsets are not whole minutes: 3208 seconds prints as +005328.
  if (off % 60 != 0) out += core::Sprintf("%02d", off % 60);
  out += ' ';
  if (!info.abbrev.empty()) {
    out += info.abbrev;
  } else {
    out += core::Sprintf("%c%02d%02d", sign, off / 3600, off / 60 % 60);
  }
  return out;
}

void FormatValue(core::FmtState& st, const Time& t) { st.PadString(t.String()); }

}  // namespace sql
