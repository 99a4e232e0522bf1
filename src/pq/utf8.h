// utf8.h: decoding UTF-8 one code point at a time, with invalid bytes kept
// apart so callers can pass them through unchanged.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pq {

inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes the code point at s[i] (i < s.size()) into *cp and returns its byte
// length. A byte that does not start a valid sequence (bad lead, truncated,
// overlong, surrogate, beyond U+10FFFF) gives kRuneError and length 1.
inline size_t DecodeRune(std::string_view s, size_t i, char32_t* cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c0 = b(i);
  if (c0 < 0x80) {
    *cp = c0;
    return 1;
  }
  size_t n;
  char32_t v;
  char32_t min;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    n = 2, v = c0 & 0x1F, min = 0x80;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    n = 3, v = c0 & 0x0F, min = 0x800;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    n = 4, v = c0 & 0x07, min = 0x10000;
  } else {
    *cp = kRuneError;
    return 1;
  }
  if (i + n > s.size()) {
    *cp = kRuneError;
    return 1;
  }
  for (size_t k = 1; k < n; ++k) {
    unsigned char c = b(i + k);
    if ((c & 0xC0) != 0x80) {
      *cp = kRuneError;
      return 1;
    }
    v = (v << 6) | (c & 0x3F);
  }
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
    *cp = kRuneError;
    return 1;
  }
  *cp = v;
  return n;
}

// Whether every byte of s belongs to a valid sequence.
inline bool IsValidUtf8(std::string_view s) {
  char32_t cp;
  for (size_t i = 0; i < s.size();) {
    size_t n = DecodeRune(s, i, &cp);
    if (cp == kRuneError && n == 1) return false;
    i += n;
  }
  return true;
}

// s with each byte that DecodeRune refuses replaced by U+FFFD; valid text
// comes back unchanged.
inline std::string ValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  char32_t cp;
  for (size_t i = 0; i < s.size();) {
    size_t n = DecodeRune(s, i, &cp);
    if (cp == kRuneError && n == 1) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

}  // namespace pq
