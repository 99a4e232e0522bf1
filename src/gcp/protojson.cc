// protojson.cc: reading the Monitoring API's proto3 JSON records.
#include "gcp/protojson.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "core/format.h"
#include "core/timeutil/timeutil.h"

namespace gcp {
namespace {

// Reads exactly n ASCII digits starting at pos, checking the bounds itself. *out is written only
// on success. Callers here ask for at most four digits, so the int cannot overflow.
bool digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

core::Error badTime(std::string_view text) {
  return core::Error(core::Sprintf("invalid timestamp %q", text));
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the very end of a year; January and
  // February therefore belong to the year before. For 1970-01-01 this gives y = 1969, era 4, yoe
  // 369, doy 306 and doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  // Division rounds toward zero, so negative years are shifted first to round down: January of
  // year 0 becomes y = -1, which must fall in era -1 with yoe 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // March is month 0 here, and (153 * month + 2) / 5 gives the days before it: 0, 31, 61, 92 and
  // so on. The -3 wraps in unsigned arithmetic, but the sum comes out right.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the number of days in 400 Gregorian years, and 719468 the days from 0000-03-01 to
  // 1970-01-01.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// A double sent as a string, which proto3 JSON allows beside the number
// ("1.5", "-2e3"): refused, the whole page failed, and every poll of the
// metric with it. Only a JSON number's text is one; the special values have
// their own spellings above, and a number past a double's range is none.
std::optional<double> numberText(std::string_view s) {
  // The character filter also keeps out "inf" and "nan", which from_chars would accept.
  if (s.empty() || s.find_first_not_of("0123456789+-.eE") != std::string_view::npos) return std::nullopt;
  double d = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  // The whole text must be used: "1.5.2" stops after "1.5" and is refused. So are "+1.5", as
  // from_chars takes no leading plus, and "1e999", which is out of range.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return d;
}

// Absent and null both read as empty text, because proto3 JSON omits fields that hold their
// default; only a value of another type is an error.
core::Result<std::string> textMember(const core::Json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) return std::string();
  if (!it->is_string()) return core::Error(core::Sprintf("member %q is not a text", name));
  return it->get<std::string>();
}

// The names of the two enums the API's records carry, by number.
constexpr const char* kMetricKinds[] = {"METRIC_KIND_UNSPECIFIED", "GAUGE", "DELTA", "CUMULATIVE"};
// The position in the table is the enum number, so the order must not change: 2 must stay "INT64".
constexpr const char* kValueTypes[] = {"VALUE_TYPE_UNSPECIFIED", "BOOL", "INT64", "DOUBLE",
                                       "STRING", "DISTRIBUTION", "MONEY"};

// An enum member as its name. Proto3 JSON lets a writer give the number
// instead, and a reader must take both: refused, a number failed the whole
// page (for the descriptor list, the whole collector for the run). A number
// the table does not know reads as its decimal text, which no check accepts.
template <size_t N>
core::Result<std::string> enumMember(const core::Json& j, const char* name, const char* const (&names)[N]) {
  // With the metric kinds, 2 reads as "DELTA", 9 as "9" and -1 as "-1". A fraction is no enum
  // number and ends up in textMember, which refuses it.
  auto it = j.find(name);
  if (it != j.end() && it->is_number_unsigned()) {
    uint64_t n = it->get<uint64_t>();
    return n < N ? std::string(names[n]) : std::to_string(n);
  }
  if (it != j.end() && it->is_number_integer()) return std::to_string(it->get<int64_t>());
  return textMember(j, name);
}

// Keeps two cases apart: a time that is absent or null is an empty optional, while one that is
// present but malformed is an error.
core::Result<std::optional<core::WallTime>> timeMember(const core::Json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) return std::optional<core::WallTime>();
  if (!it->is_string()) return core::Error(core::Sprintf("member %q is not a text", name));
  auto t = ParseTimestamp(it->get_ref<const std::string&>());
  if (!t) return t.error();
  return std::optional<core::WallTime>(*t);
}

}  // namespace

// Reads an RFC 3339 time in three steps: the fixed-width date and time, an optional fraction, then
// a required zone. The zone offset is taken off, so the result is in UTC.
core::Result<core::WallTime> ParseTimestamp(std::string_view s) {
  int y, mo, d, h, mi, se;
  // The length test must come before the direct indexing that follows it. Twenty characters is the
  // shortest valid form, as in "2024-01-01T00:00:00Z".
  if (!digits(s, 0, 4, &y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, &mo) ||
      s[7] != '-' || !digits(s, 8, 2, &d) || (s[10] != 'T' && s[10] != 't') ||
      !digits(s, 11, 2, &h) || s[13] != ':' || !digits(s, 14, 2, &mi) || s[16] != ':' ||
      !digits(s, 17, 2, &se)) {
    return badTime(s);
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is checked before it indexes kDays. Second 60 is let through for leap seconds and
  // runs on into the next minute: 23:59:60 becomes 00:00:00 of the next day.
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] + (mo == 2 && isLeap(y) ? 1 : 0) ||
      h > 23 || mi > 59 || se > 60) {
    return badTime(s);
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // More than nine digits cannot be held in nanoseconds and are refused, not rounded.
      if (++n > 9) return badTime(s);
      nanos = nanos * 10 + (s[pos] - '0');
      ++pos;
    }
    if (n == 0) return badTime(s);
    // Scales a short fraction to nanoseconds: ".5" leaves nanos = 5 and n = 1, and eight more
    // factors of ten make 500000000.
    for (; n < 9; ++n) nanos *= 10;
  }
  int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    // digits checks its own bounds, but the colon is indexed directly and needs its own length
    // test first.
    if (!digits(s, pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, &om) || oh > 23 || om > 59) {
      return badTime(s);
    }
    // The offset is how far local time is ahead of UTC, so it is subtracted below: 02:00:00+02:00
    // is 7200 - 7200, midnight UTC.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return badTime(s);
  }
  // Text after the zone makes the timestamp invalid.
  if (pos != s.size()) return badTime(s);
  int64_t secs = daysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + se - offset;
  // A well-formed time outside the clock's years (1677 to 2262) is no time
  // this client can hold: an error, not a time wrapped round.
  auto t = core::timeutil::UnixTime(secs, nanos);
  if (!t) return badTime(s);
  return *t;
}

std::string FormatTimestamp(core::WallTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  // Division rounds toward zero, so a time before 1970 leaves negative remainders, which are
  // borrowed from the next larger unit here and for the days below. One nanosecond before 1970
  // becomes second -1 with fraction 999999999, then day -1 with 86399 seconds, and prints as
  // 1969-12-31T23:59:59.999999999Z.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // Civil date from days (inverse of daysFromCivil).
  int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365, so the last day of a leap year stays in its
  // year: doe 1460 gives (1460 - 1) / 365 = 3, not 4.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March, so 10 and 11 are January and February; the next line moves those
  // two into the following calendar year.
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
  std::string out = core::Sprintf("%04d-%02d-%02dT%02d:%02d:%02d", y, m, d, rem / 3600,
                                  (rem / 60) % 60, rem % 60);
  if (frac != 0) {
    // Padded to nine digits first, so that leading zeros survive, then trimmed at the end:
    // 500000000 prints as ".5". The loop stops because frac is not zero.
    std::string f = core::Sprintf("%09d", frac);
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + "Z";
}

core::Result<MetricDescriptor> ParseMetricDescriptor(const core::Json& j) {
  if (!j.is_object()) return core::Error("metric descriptor is not an object");
  MetricDescriptor d;
  // Both fields may be absent and then stay empty; only a member of the wrong type fails the
  // descriptor.
  for (auto [field, name] : {std::pair{&d.type, "type"}, std::pair{&d.unit, "unit"}}) {
    auto v = textMember(j, name);
    if (!v) return v.error().Wrap("metric descriptor");
    *field = std::move(*v);
  }
  auto vt = enumMember(j, "valueType", kValueTypes);
  if (!vt) return vt.error().Wrap("metric descriptor");
  d.value_type = std::move(*vt);
  auto k = enumMember(j, "metricKind", kMetricKinds);
  if (!k) return k.error().Wrap("metric descriptor");
  d.metric_kind = std::move(*k);
  return d;
}

// The first member found in this order decides the type, and the others are not looked at. An
// object with none of them is no error: the value keeps its initial state.
core::Result<TypedValue> ParseTypedValue(const core::Json& j) {
  if (!j.is_object()) return core::Error("value is not an object");
  TypedValue tv;
  if (auto it = j.find("doubleValue"); it != j.end()) {
    // A whole number is accepted as well, so 3 reads as 3.0.
    if (it->is_number()) {
      tv.v = it->get<double>();
    } else if (it->is_string()) {
      const auto& s = it->get_ref<const std::string&>();
      if (s == "NaN") tv.v = std::numeric_limits<double>::quiet_NaN();
      else if (s == "Infinity") tv.v = std::numeric_limits<double>::infinity();
      else if (s == "-Infinity") tv.v = -std::numeric_limits<double>::infinity();
      else if (auto d = numberText(s)) tv.v = *d;
      else return core::Error(core::Sprintf("invalid doubleValue %q", s));
    } else {
      return core::Error("invalid doubleValue");
    }
  } else if (auto it = j.find("int64Value"); it != j.end()) {
    int64_t n = 0;
    // Proto3 JSON writes 64-bit integers as strings, since many JSON readers hold numbers as
    // doubles and lose digits above 2^53. Both forms are taken.
    if (it->is_number_integer()) {
      n = it->get<int64_t>();
    } else if (it->is_string()) {
      const auto& s = it->get_ref<const std::string&>();
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
      // Refuses trailing text such as "12x", empty text and numbers outside the int64 range.
      if (ec != std::errc() || p != s.data() + s.size() || s.empty()) {
        return core::Error(core::Sprintf("invalid int64Value %q", s));
      }
    } else {
      return core::Error("invalid int64Value");
    }
    tv.v = n;
  } else if (auto it = j.find("boolValue"); it != j.end()) {
    if (!it->is_boolean()) return core::Error("invalid boolValue");
    tv.v = it->get<bool>();
  } else if (auto it = j.find("stringValue"); it != j.end()) {
    if (!it->is_string()) return core::Error("invalid stringValue");
    tv.v = it->get<std::string>();
  } else if (j.contains("distributionValue")) {
    // Records only that a value of another kind was there; the distribution's content is not read.
    tv.v = TypedValue::Other{};
  }
  return tv;
}

// A point without an interval or a value is still returned with that field at its default, so
// callers must check for it.
core::Result<Point> ParsePoint(const core::Json& j) {
  if (!j.is_object()) return core::Error("point is not an object");
  Point p;
  if (auto it = j.find("interval"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return core::Error("point interval is not an object");
    TimeInterval iv;
    auto s = timeMember(*it, "startTime");
    if (!s) return s.error().Wrap("point interval");
    auto e = timeMember(*it, "endTime");
    if (!e) return e.error().Wrap("point interval");
    iv.start = *s;
    iv.end = *e;
    // A gauge's interval has only its end: the start is the same instant.
    if (!iv.start && iv.end) iv.start = iv.end;
    p.interval = iv;
  }
  if (auto it = j.find("value"); it != j.end() && !it->is_null()) {
    auto v = ParseTypedValue(*it);
    if (!v) return v.error().Wrap("point");
    p.value = std::move(*v);
  }
  return p;
}

core::Result<TimeSeries> ParseTimeSeries(const core::Json& j) {
  if (!j.is_object()) return core::Error("time series is not an object");
  TimeSeries ts;
  // A metric or resource that is not an object is passed over and its type stays empty, whereas
  // points of the wrong type fail the series.
  if (auto it = j.find("metric"); it != j.end() && it->is_object()) {
    auto t = textMember(*it, "type");
    if (!t) return t.error().Wrap("time series metric");
    ts.metric_type = std::move(*t);
  }
  if (auto it = j.find("resource"); it != j.end() && it->is_object()) {
    auto t = textMember(*it, "type");
    if (!t) return t.error().Wrap("time series resource");
    ts.resource_type = std::move(*t);
  }
  auto k = enumMember(j, "metricKind", kMetricKinds);
  if (!k) return k.error().Wrap("time series");
  ts.metric_kind = std::move(*k);
  auto vt = enumMember(j, "valueType", kValueTypes);
  if (!vt) return vt.error().Wrap("time series");
  ts.value_type = std::move(*vt);
  if (auto it = j.find("points"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return core::Error("time series points is not a list");
    ts.points.reserve(it->size());
    for (const auto& pj : *it) {
      auto p = ParsePoint(pj);
      // One bad point fails the series, and through readPage the page it came on. Good points keep
      // the order the API sent them in.
      if (!p) return p.error();
      ts.points.push_back(std::move(*p));
    }
  }
  return ts;
}

}  // namespace gcp
