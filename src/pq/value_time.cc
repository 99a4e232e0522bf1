// value_time.cc: timestamps and times of day in the server's ISO text, and the
// shared fixed-offset zones.
#include <charconv>
#include <map>
#include <mutex>
#include <optional>

#include "core/format.h"
#include "core/timefmt.h"
#include "pq/error.h"
#include "pq/value.h"
#include "pq/value_time.h"

namespace pq {

const sql::Location* GetLocation(int32_t offset_seconds) {
  // Most results carry one offset throughout; a per-task last answer spares
  // the shared lock for all but the first value of a run.
  thread_local int32_t last_offset = 0;
  thread_local const sql::Location* last = nullptr;
  if (last != nullptr && last_offset == offset_seconds) return last;
  static std::mutex mu;
  static auto* cache = new std::map<int32_t, const sql::Location*>;  // entries live forever
  const sql::Location* loc = nullptr;
  {
    std::lock_guard lk(mu);
    auto it = cache->find(offset_seconds);
    if (it == cache->end()) {
      it = cache->emplace(offset_seconds, sql::Location::Fixed("", offset_seconds)).first;
    }
    loc = it->second;
  }
  last_offset = offset_seconds;
  last = loc;
  return loc;
}

namespace {

// Years beyond this cannot come from a server (its range ends at 294276 AD);
// refusing them keeps the calendar arithmetic far from overflow.
constexpr int64_t kMaxYear = 100'000'000;

// The number and separator checks of one timestamp; after the first error,
// later checks do nothing.
class TimestampParser {
 public:
  explicit TimestampParser(std::string_view s) : s_(s) {}

  int64_t Atoi(int64_t begin, int64_t end) {
    if (err_) return 0;
    const auto n = static_cast<int64_t>(s_.size());
    if (begin < 0 || end < 0 || begin > end || end > n) {
      err_ = core::Error("invalid timestamp");
      return 0;
    }
    const char* p = s_.data() + begin;
    const char* e = s_.data() + end;
    bool neg = false;
    if (p != e && (*p == '+' || *p == '-')) {
      neg = *p == '-';
      ++p;
    }
    // Spans are a few digits (a year at most); up to 18 cannot overflow.
    if (p != e && e - p <= 18) {
      int64_t v = 0;
      for (; p != e; ++p) {
        auto d = static_cast<unsigned>(*p - '0');
        if (d > 9) return fail();
        v = v * 10 + d;
      }
      return neg ? -v : v;
    }
    if (p == e) return fail();
    int64_t v = 0;
    auto r = std::from_chars(p, e, v);
    if (r.ec != std::errc() || r.ptr != e) return fail();
    return neg ? -v : v;
  }

  int64_t fail() {
    err_ = core::Error(core::Sprintf("expected number; got '%v'", s_));
    return 0;
  }

  void Expect(char want, int64_t pos) {
    if (err_) return;
    if (pos < 0 || pos >= static_cast<int64_t>(s_.size())) {
      err_ = core::Error("invalid timestamp");
      return;
    }
    char got = s_[static_cast<size_t>(pos)];
    if (got != want) {
      err_ = core::Error(core::Sprintf("expected '%v' at position %v; got '%v'",
                                       static_cast<int>(static_cast<unsigned char>(want)), pos,
                                       static_cast<int>(static_cast<unsigned char>(got))));
    }
  }

  const std::optional<core::Error>& err() const { return err_; }

 private:
  std::string_view s_;
  std::optional<core::Error> err_;
};

// Length of a leading "24:00", "24:00:00" or "24:00:00.0..." followed by the
// end or a zone part (Z, + or -); 0 when the value does not start so.
size_t match2400(std::string_view s) {
  if (s.substr(0, 5) != "24:00") return 0;
  size_t n = 5;
  if (s.substr(5, 3) == ":00") {
    n = 8;
    if (n + 1 < s.size() && s[n] == '.' && s[n + 1] == '0') {
      size_t z = n + 1;
      while (z < s.size() && s[z] == '0') ++z;
      n = z;
    }
  }
  if (n == s.size() || s[n] == 'Z' || s[n] == '+' || s[n] == '-') return n;
  return 0;
}

// Inlined: a timestamp's fields take seven of these, and the call cost more
// than the check.
[[gnu::always_inline]] inline bool twoDigits(std::string_view s, size_t at, int* out) {
  if (at + 2 > s.size()) return false;
  char a = s[at], b = s[at + 1];
  if (a < '0' || a > '9' || b < '0' || b > '9') return false;
  *out = (a - '0') * 10 + (b - '0');
  return true;
}

[[noreturn]] void timeFail(std::string_view s, std::string_view why) {
  RaiseErrorf("decode: parsing time %q: %s", s, why);
}

// The shape nearly every server value has: "YYYY-MM-DD HH:MM:SS", an optional
// fraction of 1 to 9 digits, an offset "+HH[:MM[:SS]]", nothing after. Read in
// one pass; anything else (other year widths, BC, date only, bad digits) is
// left to the general parser below, which also words the errors.
bool parseCommon(std::string_view s, int64_t* year, int* month, int* day, int* hour, int* minute,
                 int* second, int64_t* nanos, int32_t* offset) {
  const size_t n = s.size();
  if (n < 22 || s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' || s[16] != ':') return false;
  int y1, y2;
  if (!twoDigits(s, 0, &y1) || !twoDigits(s, 2, &y2) || !twoDigits(s, 5, month) || !twoDigits(s, 8, day) ||
      !twoDigits(s, 11, hour) || !twoDigits(s, 14, minute) || !twoDigits(s, 17, second)) {
    return false;
  }
  *year = y1 * 100 + y2;
  size_t i = 19;
  int64_t frac = 0;
  if (s[i] == '.') {
    size_t start = ++i;
    // Ten digits at most: a tenth already sends the value to the general
    // parser, and a longer run would overflow the sum.
    while (i < n && i - start < 10 && s[i] >= '0' && s[i] <= '9') frac = frac * 10 + (s[i++] - '0');
    size_t digits = i - start;
    if (digits == 0 || digits > 9) return false;
    for (; digits < 9; ++digits) frac *= 10;
  }
  *nanos = frac;
  if (i >= n || (s[i] != '+' && s[i] != '-')) return false;
  const int sign = s[i] == '-' ? -1 : 1;
  int oh = 0, om = 0, os = 0;
  if (!twoDigits(s, i + 1, &oh)) return false;
  i += 3;
  if (i < n && (s[i] != ':' || !twoDigits(s, i + 1, &om))) return false;
  if (i < n) i += 3;
  if (i < n && (s[i] != ':' || !twoDigits(s, i + 1, &os))) return false;
  if (i < n) i += 3;
  if (i != n) return false;
  *offset = sign * (oh * 3600 + om * 60 + os);
  return true;
}

int daysIn(int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

core::Result<sql::Time> ParseTimestamp(const sql::Location* loc, std::string_view s) {
  {
    int64_t year, nanos;
    int month, day, hour, minute, second;
    int32_t offset;
    if (parseCommon(s, &year, &month, &day, &hour, &minute, &second, &nanos, &offset)) {
      const sql::Location* fixed = GetLocation(offset);
      sql::Time t;
      if (month >= 1 && month <= 12 && day >= 1 && day <= daysIn(year, month) && hour <= 23 && minute <= 59 &&
          second <= 59) {
        int64_t days = sql::DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
        t = sql::Time::Unix(days * 86400 + hour * 3600 + minute * 60 + second - offset, nanos, fixed);
      } else {
        // Out-of-range fields roll over as the calendar does.
        t = sql::Time::Date(year, month, day, hour, minute, second, nanos, fixed);
      }
      if (loc != nullptr && loc->OffsetAt(t.UnixSeconds()) == offset) t = t.In(loc);
      return t;
    }
  }
  TimestampParser p(s);
  const auto len = static_cast<int64_t>(s.size());
  const size_t dash = s.find('-');
  const int64_t m = dash == std::string_view::npos ? -1 : static_cast<int64_t>(dash);

  int64_t year = p.Atoi(0, m);
  int64_t month = p.Atoi(m + 1, m + 3);
  p.Expect('-', m + 3);
  int64_t day = p.Atoi(m + 4, m + 6);

  const bool bc = s.size() >= 3 && s.substr(s.size() - 3) == " BC";
  int64_t hour = 0, minute = 0, second = 0;
  if (len > m + 6 + (bc ? 3 : 0)) {
    p.Expect(' ', m + 6);
    p.Expect(':', m + 9);
    hour = p.Atoi(m + 7, m + 9);
    p.Expect(':', m + 12);
    minute = p.Atoi(m + 10, m + 12);
    second = p.Atoi(m + 13, m + 15);
  }

  int64_t r = m + 15;
  int64_t nanos = 0;
  if (r >= 0 && r < len && s[static_cast<size_t>(r)] == '.') {
    const int64_t start = r + 1;
    int64_t end = start;
    while (end < len && s[static_cast<size_t>(end)] != '-' && s[static_cast<size_t>(end)] != '+' &&
           s[static_cast<size_t>(end)] != ' ') {
      ++end;
    }
    const int64_t digits = end - start;
    const int64_t frac = p.Atoi(start, end);
    int64_t scale = 0;  // 10^9 integer-divided by 10^digits: 0 past nine digits
    if (digits >= 0 && digits <= 9) {
      scale = 1;
      for (int64_t i = digits; i < 9; ++i) scale *= 10;
    }
    nanos = frac * scale;
    r = end;
  }

  int64_t offset = 0;
  if (r >= 0 && r < len && (s[static_cast<size_t>(r)] == '+' || s[static_cast<size_t>(r)] == '-')) {
    const int64_t sign = s[static_cast<size_t>(r)] == '-' ? -1 : 1;
    int64_t oh = p.Atoi(r + 1, r + 3), om = 0, os = 0;
    r += 3;
    if (r < len && s[static_cast<size_t>(r)] == ':') {
      om = p.Atoi(r + 1, r + 3);
      r += 3;
    }
    if (r < len && s[static_cast<size_t>(r)] == ':') {
      os = p.Atoi(r + 1, r + 3);
      r += 3;
    }
    offset = sign * (oh * 3600 + om * 60 + os);
  }

  if (bc) {
    year = 1 - year;
    r += 3;
  }
  if (r >= 0 && r < len) {
    return core::Error(core::Sprintf("expected end of input, got %v", s.substr(static_cast<size_t>(r))));
  }
  if (p.err()) return *p.err();
  if (year > kMaxYear || year < -kMaxYear) return core::Error("invalid timestamp");

  auto t = sql::Time::Date(year, static_cast<int>(month), static_cast<int>(day),
                           static_cast<int>(hour), static_cast<int>(minute),
                           static_cast<int>(second), nanos,
                           GetLocation(static_cast<int32_t>(offset)));
  if (loc != nullptr && loc->OffsetAt(t.UnixSeconds()) == offset) t = t.In(loc);
  return t;
}

void DecodeTimestampText(const sql::Location* loc, std::string_view s, sql::Value* out) {
  if (s == "infinity" || s == "-infinity") {
    sql::AssignBytes(*out, s.data(), s.size());
    return;
  }
  auto t = ParseTimestamp(loc, s);
  if (!t) Raise(t.error());
  *out = *t;
}

sql::Time ParseTimeOfDay(std::string_view s, bool with_zone) {
  // A zone part needs a sign and two digits; the layout check below looks at
  // the third character from the end.
  if (with_zone && s.size() < 3) timeFail(s, "value too short");
  std::string replaced;
  std::string_view v = s;
  bool next_day = false;
  if (size_t n = match2400(s); n != 0) {
    replaced = "00:00:00";
    replaced.append(s.substr(n));
    v = replaced;
    next_day = true;
  }
  int hour = 0, minute = 0, second = 0;
  if (!twoDigits(v, 0, &hour) || v.size() < 3 || v[2] != ':' || !twoDigits(v, 3, &minute) ||
      v.size() < 6 || v[5] != ':' || !twoDigits(v, 6, &second)) {
    timeFail(s, "expected hh:mm:ss");
  }
  if (hour > 23) timeFail(s, "hour out of range");
  if (minute > 59) timeFail(s, "minute out of range");
  if (second > 59) timeFail(s, "second out of range");
  size_t pos = 8;
  int64_t nanos = 0;
  if (pos < v.size() && v[pos] == '.') {
    size_t d = pos + 1;
    while (d < v.size() && v[d] >= '0' && v[d] <= '9') ++d;
    size_t digits = d - pos - 1;
    if (digits == 0 || digits > 9) timeFail(s, "bad fraction of a second");
    for (size_t i = pos + 1; i < d; ++i) nanos = nanos * 10 + (v[i] - '0');
    for (size_t i = digits; i < 9; ++i) nanos *= 10;
    pos = d;
  }
  int32_t offset = 0;
  if (with_zone) {
    if (pos >= v.size() || (v[pos] != '+' && v[pos] != '-')) timeFail(s, "expected zone offset");
    const int sign = v[pos] == '-' ? -1 : 1;
    int oh = 0, om = 0, os = 0;
    if (!twoDigits(v, pos + 1, &oh)) timeFail(s, "expected zone offset");
    pos += 3;
    if (v[v.size() - 3] == ':') {
      if (pos >= v.size() || v[pos] != ':' || !twoDigits(v, pos + 1, &om)) {
        timeFail(s, "expected zone offset");
      }
      pos += 3;
      // The server prints an offset of whole seconds as +hh:mm:ss (a time
      // literal of a zone's local mean time, such as +05:30:15): without
      // them such a value failed the whole row.
      if (pos < v.size() && v[pos] == ':') {
        if (!twoDigits(v, pos + 1, &os)) timeFail(s, "expected zone offset");
        pos += 3;
      }
    }
    if (oh > 24 || om > 59 || os > 59) timeFail(s, "zone offset out of range");
    offset = sign * (oh * 3600 + om * 60 + os);
  }
  if (pos != v.size()) timeFail(s, core::Sprintf("extra text: %q", v.substr(pos)));
  auto t = sql::Time::Date(0, 1, 1, hour, minute, second, nanos,
                           with_zone ? GetLocation(offset) : sql::Location::UTC());
  if (next_day) t = t.Add(std::chrono::hours(24));
  return t;
}

void AppendTimestamp(std::string* out, const sql::Time& t) {
  sql::Time u = t;
  auto c = u.Fields();
  bool bc = false;
  if (c.year <= 0) {
    // The year is mirrored into AD by calendar arithmetic, which keeps the
    // clock reading but re-asks the zone for the offset: in a named zone the
    // mirrored year can have another offset (local mean time in 4713 BC, CET
    // in 4713 AD), which would print a different instant. Pin the offset of
    // the instant itself first.
    u = u.In(GetLocation(c.offset));
    u = u.AddDate(1 - 2 * c.year, 0, 0);
    c = u.Fields();
    bc = true;
  }
  char buf[64];
  auto put = [&](char* p, int v) { core::PutDigits2(p, v); };
  if (c.year < 10000) {
    core::PutDigits4(buf, static_cast<int>(c.year));
    out->append(buf, 4);
  } else {
    auto r = std::to_chars(buf, buf + sizeof buf, c.year);
    out->append(buf, r.ptr);
  }
  core::PutMonthToSecond(buf, '-', c.month, c.day, c.hour, c.minute, c.second);
  out->append(buf, 15);
  if (c.nanosecond != 0) {
    char frac[10];
    frac[0] = '.';
    int32_t ns = c.nanosecond;
    for (int i = 9; i >= 1; --i) {
      frac[i] = static_cast<char>('0' + ns % 10);
      ns /= 10;
    }
    int n = 10;
    while (frac[n - 1] == '0') --n;
    out->append(frac, static_cast<size_t>(n));
  }
  if (c.offset == 0) {
    out->push_back('Z');
  } else {
    int32_t off = c.offset < 0 ? -c.offset : c.offset;
    out->push_back(c.offset < 0 ? '-' : '+');
    if (off / 3600 > 99) {  // no real zone; keep the text a number all the same
      auto r = std::to_chars(buf, buf + sizeof buf, off / 3600);
      out->append(buf, r.ptr);
    } else {
      put(buf, off / 3600);
      out->append(buf, 2);
    }
    buf[0] = ':';
    put(buf + 1, off / 60 % 60);
    out->append(buf, 3);
    if (off % 60 != 0) {
      buf[0] = ':';
      put(buf + 1, off % 60);
      out->append(buf, 3);
    }
  }
  if (bc) out->append(" BC");
}

std::string FormatTimestamp(const sql::Time& t) {
  std::string out;
  AppendTimestamp(&out, t);
  return out;
}

}  // namespace pq
