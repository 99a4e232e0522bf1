// scanners.cc: the digester's buffer-only scanners.
#include "core/digest/scanners.h"

#include "core/digest/chars.h"

namespace core::digest::internal {

int64_t normalizeTriggerText(uint8_t* t, int64_t n) {
  int64_t w = 0;
  for (int64_t i = 0; i < n; ++i) {
    uint8_t c = kLowerBlankMap[t[i]];
    if (c == ' ' && w > 0 && t[w - 1] == ' ') continue;
    t[w++] = c;
  }
  return w;
}

WordPlus skipWordPlus(uint8_t* t, int64_t n) {
  int64_t first_digit = -1, hex_start = -1, i = 0;
  for (; i < n; ++i) {
    uint8_t c = t[i];
    if (IsDigit(c)) {
      if (first_digit < 0) first_digit = i;
      if (hex_start < 0) hex_start = i;
      continue;
    }
    if (c == ':' || c == '=') {
      t[i] = '_';
      continue;
    }
    if (c == '_') continue;
    if (IsUpper(c)) {
      c = static_cast<uint8_t>(c + 32);
      t[i] = c;
    }
    if (c >= 'a' && c <= 'f') {
      if (hex_start < 0) hex_start = i;
      continue;
    }
    if (c >= 'g' && c <= 'z') {
      hex_start = -1;
      continue;
    }
    break;
  }
  return {i, first_digit, hex_start};
}

int64_t digestWordPlus(uint8_t* t, int64_t n) {
  WordPlus wp = skipWordPlus(t, n);
  if (wp.len == 0 || IsDigit(t[0]) || (n >= 4 && wp.hex_start == 0)) return 0;
  int64_t cut;
  if (wp.first_digit >= 0) {
    cut = wp.first_digit;
    if (wp.hex_start >= 0 && wp.hex_start < cut) cut = wp.hex_start;
  } else if (wp.hex_start >= 0 && wp.len - wp.hex_start >= 4) {
    cut = wp.hex_start;
  } else {
    cut = wp.len;
  }
  if (cut < n && !(cut > 0 && t[cut - 1] == '_')) {
    t[cut] = '_';
    return cut + 1;
  }
  return cut;
}

}  // namespace core::digest::internal
