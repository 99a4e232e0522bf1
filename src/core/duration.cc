// duration.cc: the compact text form of time spans, both ways.
#include "core/duration.h"

#include <cstdint>
#include <limits>

#include "core/format.h"

namespace core {
namespace {

// Writes the fraction v / 10^prec (".25") right-aligned ending at *w, leaving
// out trailing zeros, and the point too when the fraction is zero. Returns
// v / 10^prec.
uint64_t putFrac(char* buf, int* w, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) buf[--*w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--*w] = '.';
  return v;
}

void putInt(char* buf, int* w, uint64_t v) {
  if (v == 0) {
    buf[--*w] = '0';
    return;
  }
  while (v > 0) {
    buf[--*w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

void AppendDuration(std::string& out, Duration d) {
  char buf[40];
  int w = sizeof buf;
  int64_t n = d.count();
  bool neg = n < 0;
  uint64_t u = neg ? uint64_t{0} - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  if (u < 1'000'000'000) {
    // Under a second: one unit, the largest that keeps an integer part.
    buf[--w] = 's';
    int prec;
    if (u == 0) {
      out.append("0s");
      return;
    } else if (u < 1'000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      buf[--w] = '\xB5';  // U+00B5 MICRO SIGN in UTF-8
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = putFrac(buf, &w, u, prec);
    putInt(buf, &w, u);
  } else {
    buf[--w] = 's';
    u = putFrac(buf, &w, u, 9);
    putInt(buf, &w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      putInt(buf, &w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        putInt(buf, &w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  out.append(buf + w, sizeof buf - w);
}

std::string FormatDuration(Duration d) {
  std::string s;
  AppendDuration(s, d);
  return s;
}

namespace {

struct Unit {
  std::string_view name;
  uint64_t ns;
};

constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1'000},
    {"\xC2\xB5s", 1'000},  // U+00B5 MICRO SIGN
    {"\xCE\xBCs", 1'000},  // U+03BC GREEK SMALL LETTER MU
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
};

Error invalid(std::string_view orig) {
  return Error("time: invalid duration " + Quote(orig));
}

}  // namespace

Result<Duration> ParseDuration(std::string_view orig) {
  // [-+]?([0-9]*(\.[0-9]*)?[a-z]+)+
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid(orig);
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid(orig);
    // Integer part. Overflow is checked against the int64 range.
    uint64_t v = 0;
    size_t i = 0;
    bool overflow = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (v > (kMax + 1) / 10) overflow = true;
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMax + 1) overflow = true;
      ++i;
    }
    if (overflow) return invalid(orig);
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction: digits past what 64 bits can scale are read but dropped.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      i = 0;
      bool stop = false;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        if (!stop) {
          if (f > (kMax - 9) / 10) {
            stop = true;
          } else {
            f = f * 10 + static_cast<uint64_t>(s[i] - '0');
            scale *= 10;
          }
        }
        ++i;
      }
      post = i > 0;
      s.remove_prefix(i);
    }
    if (!pre && !post) return invalid(orig);  // "." or ".s"
    // Unit: everything up to the next digit or point.
    i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
    if (i == 0) return Error("time: missing unit in duration " + Quote(orig));
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = 0;
    for (const Unit& k : kUnits) {
      if (k.name == u) unit = k.ns;
    }
    if (unit == 0) {
      return Error("time: unknown unit " + Quote(u) + " in duration " + Quote(orig));
    }
    if (v > kMax / unit) return invalid(orig);
    v *= unit;
    if (f > 0) {
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMax) return invalid(orig);
    }
    total += v;
    if (total > kMax) return invalid(orig);
  }
  if (neg) return Duration(-static_cast<int64_t>(total));
  return Duration(static_cast<int64_t>(total));
}

}  // namespace core
