// value.cc: number, boolean and duration syntax of the basic option kinds.
#include "config/value.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/ascii.h"
#include "core/format.h"

namespace config {

const core::Error& ErrParse() {
  static const core::Error e = core::Error::Sentinel("parse error");
  return e;
}
const core::Error& ErrRange() {
  static const core::Error e = core::Error::Sentinel("value out of range");
  return e;
}

namespace {

char lower(char c) { return core::AsciiLower(c); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// "_" may only separate digits (a base prefix counts as a digit), so "1_000"
// and "0x_1f" pass while "_1", "1__0" and "1_" do not.
bool underscoreOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (isDigit(c) || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// The unsigned magnitude with the base taken from the prefix. On overflow
// returns ErrRange even when a bad character follows, as the digits seen so
// far already cannot fit.
core::Result<uint64_t> parseMagnitude(std::string_view s, int bits) {
  if (s.empty()) return ErrParse();
  const std::string_view s0 = s;
  int base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  const uint64_t max_val =
      bits >= 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t(1) << bits) - 1;
  const uint64_t cutoff = std::numeric_limits<uint64_t>::max() / uint64_t(base) + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    int d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (isDigit(c)) {
      d = c - '0';
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = lower(c) - 'a' + 10;
    } else {
      return ErrParse();
    }
    if (d >= base) return ErrParse();
    if (n >= cutoff) return ErrRange();
    n *= uint64_t(base);
    uint64_t n1 = n + uint64_t(d);
    if (n1 < n || n1 > max_val) return ErrRange();
    n = n1;
  }
  if (underscores && !underscoreOK(s0)) return ErrParse();
  return n;
}

// Checks the float grammar (digits with "_" between them, one dot, an exponent;
// hexadecimal needs its "p" exponent). On success writes the text without
// underscores to *out; false when the text is not one well-formed float.
bool cleanFloat(std::string_view s, std::string* out) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  bool hex = false;
  if (i + 2 < s.size() && s[i] == '0' && lower(s[i + 1]) == 'x') {
    hex = true;
    i += 2;
  }
  bool underscores = false, saw_dot = false, saw_digits = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      underscores = true;
    } else if (c == '.') {
      if (saw_dot) break;
      saw_dot = true;
    } else if (isDigit(c) || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw_digits = true;
    } else {
      break;
    }
  }
  if (!saw_digits) return false;
  const char exp_char = hex ? 'p' : 'e';
  if (i < s.size() && lower(s[i]) == exp_char) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size() || !isDigit(s[i])) return false;
    for (; i < s.size() && (isDigit(s[i]) || s[i] == '_'); ++i) {
      if (s[i] == '_') underscores = true;
    }
  } else if (hex) {
    return false;  // a hexadecimal float needs its binary exponent
  }
  if (i != s.size()) return false;
  if (underscores && !underscoreOK(s)) return false;
  out->clear();
  for (char c : s) {
    if (c != '_') out->push_back(c);
  }
  return true;
}

// Case-insensitive prefix length of s and word.
size_t commonPrefixFold(std::string_view s, std::string_view word) {
  size_t n = 0;
  while (n < s.size() && n < word.size() && lower(s[n]) == word[n]) ++n;
  return n;
}

}  // namespace

core::Result<uint64_t> ParseUint(std::string_view s, int bits) { return parseMagnitude(s, bits); }

core::Result<int64_t> ParseInt(std::string_view s, int bits) {
  if (s.empty()) return ErrParse();
  bool neg = false;
  std::string_view mag = s;
  if (mag[0] == '+') {
    mag.remove_prefix(1);
  } else if (mag[0] == '-') {
    neg = true;
    mag.remove_prefix(1);
  }
  auto un = parseMagnitude(mag, 64);
  if (!un && un.error().Is(ErrParse())) return ErrParse();
  const uint64_t cutoff = uint64_t(1) << (bits - 1);
  if (!un) return ErrRange();
  if (!neg && *un >= cutoff) return ErrRange();
  if (neg && *un > cutoff) return ErrRange();
  if (neg) {
    return *un == cutoff ? std::numeric_limits<int64_t>::min() >> (64 - bits) : -int64_t(*un);
  }
  return int64_t(*un);
}

core::Result<double> ParseFloat(std::string_view s) {
  if (s.empty()) return ErrParse();
  // The special words: a sign is allowed before "inf" and "infinity" only.
  {
    std::string_view t = s;
    double sign = 1;
    if (t[0] == '+' || t[0] == '-') {
      if (t[0] == '-') sign = -1;
      t.remove_prefix(1);
      size_t n = commonPrefixFold(t, "infinity");
      if ((n == 3 || n == 8) && n == t.size()) return sign * HUGE_VAL;
      // fall through to the number grammar, which refuses it
    } else {
      size_t n = commonPrefixFold(t, "infinity");
      if ((n == 3 || n == 8) && n == t.size()) return HUGE_VAL;
      if (commonPrefixFold(t, "nan") == 3 && t.size() == 3) return std::nan("");
    }
  }
  std::string clean;
  if (!cleanFloat(s, &clean)) return ErrParse();
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(clean.c_str(), &end);
  if (end != clean.c_str() + clean.size()) return ErrParse();
  if (std::isinf(v)) return ErrRange();  // underflow to zero is not an error
  return v;
}

core::Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return ErrParse();
}

template <typename T>
core::Status BasicValue<T>::Set(std::string_view text) {
  if constexpr (std::is_same_v<T, bool>) {
    auto v = ParseBool(text);
    if (!v) return v.error();
    *p_ = *v;
  } else if constexpr (std::is_same_v<T, std::string>) {
    p_->assign(text);
  } else if constexpr (std::is_same_v<T, double>) {
    auto v = ParseFloat(text);
    if (!v) return v.error();
    // Every float option is a quantity the agent computes with: NaN compares
    // false with every limit (a panic rate of NaN is never over it, so the
    // runner would never give up) and infinity is what "1e400" overflows to,
    // which is already refused.
    if (!std::isfinite(*v)) return ErrRange();
    *p_ = *v;
  } else if constexpr (std::is_same_v<T, core::Duration>) {
    auto v = core::ParseDuration(text);
    if (!v) return ErrParse();
    *p_ = *v;
  } else if constexpr (std::is_signed_v<T>) {
    auto v = ParseInt(text, int(sizeof(T) * 8));
    if (!v) return v.error();
    *p_ = T(*v);
  } else {
    auto v = ParseUint(text, int(sizeof(T) * 8));
    if (!v) return v.error();
    *p_ = T(*v);
  }
  return core::Ok();
}

template <typename T>
std::string BasicValue<T>::String() const {
  if constexpr (std::is_same_v<T, bool>) {
    return *p_ ? "true" : "false";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return *p_;
  } else if constexpr (std::is_same_v<T, double>) {
    return core::FormatFloat(*p_, 'g', -1);
  } else if constexpr (std::is_same_v<T, core::Duration>) {
    return core::FormatDuration(*p_);
  } else {
    return std::to_string(*p_);
  }
}

template class BasicValue<bool>;
template class BasicValue<int>;
template class BasicValue<int64_t>;
template class BasicValue<unsigned>;
template class BasicValue<uint64_t>;
template class BasicValue<double>;
template class BasicValue<std::string>;
template class BasicValue<core::Duration>;

}  // namespace config
