// fields.cc: time stamps, durations, trimming and the log-safe line summary.
#include "agents/ri-rizar-oreruru/slowlog/parser/fields.h"

#include <re2/re2.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>

#include "core/format.h"
#include "core/timeutil/timeutil.h"
#include "pq/settings.h"
#include "pq/utf8.h"

namespace agents::ri_rizar_oreruru::slowlog::parser {
namespace {

constexpr int64_t kNanosPerMilli = 1'000'000;

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

int digit(char c) { return c >= '0' && c <= '9' ? c - '0' : -1; }

// The value of s[i..i+n) as decimal digits, or -1.
int digits(std::string_view s, size_t i, size_t n) {
  int v = 0;
  for (size_t k = i; k < i + n; ++k) {
    int d = digit(s[k]);
    if (d < 0) return -1;
    v = v * 10 + d;
  }
  return v;
}

// The longest prefix shown in the agent's log: the server's prefix is short,
// a hostile line that only looks like one must not fill the log.
constexpr size_t kMaxSummaryPrefix = 256;

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  // Most fields end in printable ASCII at both ends, which is no space: no
  // decoding then.
  auto printable = [](char c) { return c > ' ' && c < '\x7f'; };
  if (!s.empty() && printable(s.front()) && printable(s.back())) return s;
  size_t b = 0;
  while (b < s.size()) {
    char32_t cp;
    size_t n = pq::DecodeRune(s, b, &cp);
    if (cp == pq::kRuneError || !pq::IsUnicodeSpace(cp)) break;
    b += n;
  }
  size_t e = s.size();
  while (e > b) {
    // Back to the start of the last code point (at most 4 bytes).
    size_t start = e - 1;
    while (start > b && e - start < 4 && isContinuation(static_cast<unsigned char>(s[start]))) --start;
    char32_t cp;
    size_t n = pq::DecodeRune(s.substr(0, e), start, &cp);
    if (start + n != e || cp == pq::kRuneError || !pq::IsUnicodeSpace(cp)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

std::optional<agents::proto::query::TimePoint> ParseLogTime(std::string_view t) {
  // 2006-01-02 15:04:05
  if (t.size() != 19 || t[4] != '-' || t[7] != '-' || t[10] != ' ' || t[13] != ':' || t[16] != ':') {
    return std::nullopt;
  }
  const int year = digits(t, 0, 4), month = digits(t, 5, 2), day = digits(t, 8, 2);
  const int hour = digits(t, 11, 2), minute = digits(t, 14, 2), second = digits(t, 17, 2);
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0) return std::nullopt;
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(month),
                                        std::chrono::day(day)};
  if (!ymd.ok()) return std::nullopt;
  const int64_t secs = std::chrono::sys_days(ymd).time_since_epoch().count() * 86400LL +
                       hour * 3600LL + minute * 60LL + second;
  // Years beyond 1677..2262 do not fit the nanosecond clock: no time.
  return core::timeutil::UnixTime(secs);
}

std::optional<int64_t> ParseDurationNanos(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  // Plain decimal: digits, at most one point, at least one digit.
  size_t point = body.find('.');
  std::string_view whole = body.substr(0, point);
  std::string_view frac = point == std::string_view::npos ? std::string_view() : body.substr(point + 1);
  auto allDigits = [](std::string_view d) {
    for (char c : d) {
      if (digit(c) < 0) return false;
    }
    return true;
  };
  if (!body.empty() && (!whole.empty() || !frac.empty()) && allDigits(whole) && allDigits(frac)) {
    int64_t ns = 0;
    for (char c : whole) {
      if (__builtin_mul_overflow(ns, int64_t{10}, &ns) || __builtin_add_overflow(ns, digit(c), &ns)) {
        return std::nullopt;
      }
    }
    if (__builtin_mul_overflow(ns, kNanosPerMilli, &ns)) return std::nullopt;
    // Six fraction digits are nanoseconds; further ones are truncated.
    int64_t f = 0;
    for (size_t i = 0; i < 6; ++i) f = f * 10 + (i < frac.size() ? digit(frac[i]) : 0);
    if (__builtin_add_overflow(ns, f, &ns)) return std::nullopt;
    if (negative) {
      // Only an exact zero survives a minus sign: -0.0000001 ms truncates
      // to 0 ns but is below zero all the same.
      if (ns != 0) return std::nullopt;
      for (char c : frac) {
        if (c != '0') return std::nullopt;
      }
    }
    return ns;
  }
  // Other float forms: exponents. from_chars also reads "inf" and "nan",
  // which are refused below like negative values.
  std::string_view f = s;
  if (!f.empty() && f[0] == '+') f.remove_prefix(1);
  if (f.empty() || f[0] == '+') return std::nullopt;
  double ms = 0;
  auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), ms, std::chars_format::general);
  if (ec != std::errc() || end != f.data() + f.size()) return std::nullopt;
  if (!std::isfinite(ms) || ms < 0) return std::nullopt;
  const double ns = ms * static_cast<double>(kNanosPerMilli);
  // 2^63 is exactly representable; anything at or above it does not fit.
  if (!(ns < 9223372036854775808.0)) return std::nullopt;
  return static_cast<int64_t>(ns);
}

std::string_view PrefixBackend(std::string_view t) {
  // 2006-01-02 15:04:05, white space, "UTC:".
  if (t.size() < 19 || digits(t, 0, 4) < 0 || t[4] != '-' || digits(t, 5, 2) < 0 || t[7] != '-' ||
      digits(t, 8, 2) < 0 || digits(t, 11, 2) < 0 || t[13] != ':' || digits(t, 14, 2) < 0 || t[16] != ':' ||
      digits(t, 17, 2) < 0) {
    return {};
  }
  size_t i = 19;
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) ++i;
  if (i == 19 || t.substr(i, 4) != "UTC:") return {};
  for (size_t at = t.find(":[", i + 3); at != std::string_view::npos; at = t.find(":[", at + 1)) {
    size_t e = at + 2;
    while (e < t.size() && digit(t[e]) >= 0) ++e;
    if (e > at + 2 && t.substr(e, 2) == "]:") return t.substr(at + 2, e - at - 2);
  }
  return {};
}

std::string LineSummary(std::string_view line) {
  // Timestamp, " UTC:", then up to ":[pid]:LEVEL:" with no blank in between:
  // the shape the server writes. Anything else may be statement text.
  static const RE2* const kPrefix = [] {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_log_errors(false);
    return new RE2(R"(^([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\s+UTC:\S*?:\[[0-9]*\]:[A-Z][A-Z0-9]*:))", o);
  }();
  re2::StringPiece prefix;
  std::string_view shown;
  if (RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), *kPrefix, &prefix) &&
      prefix.size() <= kMaxSummaryPrefix) {
    shown = std::string_view(prefix.data(), prefix.size());
  }
  return core::Sprintf("%q (%d bytes)", shown, line.size());
}

}  // namespace agents::ri_rizar_oreruru::slowlog::parser
