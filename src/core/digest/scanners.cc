// scanners.cc: the digester's buffer-only scanners.
#include "core/digest/scanners.h"

#include "core/digest/chars.h"
#include "core/digest/plain_run_avx2.h"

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

#if defined(__x86_64__)
RR_WIDE_TARGET ValueTail digestValueBlocksWide(uint8_t* t, int64_t n, int64_t w, int64_t i) {
  while (n - i >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + i));
    // Letters lower-cased, digits as they are, and every other byte a "_".
    __m128i y;
    const __m128i alnum = alnumBytes(x, &y);
    const __m128i v = _mm_blendv_epi8(_mm_set1_epi8('_'), y, alnum);
    const auto kept = static_cast<uint32_t>(_mm_movemask_epi8(alnum));
    // A byte that is no letter or digit writes its "_" only after a letter or
    // digit: the block's first after the last byte written, when that is no
    // "_" (nothing written counts as one), the others after the byte before
    // them in the block. The rest are dropped.
    const uint32_t open = (w > 0 && t[w - 1] != '_') ? 1U : 0U;
    const uint32_t keep = kept | (~kept & 0xFFFFU & ((kept << 1) | open));
    const uint32_t k0 = keep & 0xFF;
    const uint32_t k1 = keep >> 8;
    // Packed 8-byte group by group (see wide::packBytes). Both stores end at
    // or before i + 16, as w <= i: they overwrite only bytes already read,
    // and never a byte past n.
    const __m128i idx = _mm_set_epi64x(static_cast<int64_t>(wide::kPackIndex[k1] + 0x0808080808080808U),
                                       static_cast<int64_t>(wide::kPackIndex[k0]));
    const __m128i p = _mm_shuffle_epi8(v, idx);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(t + w), p);
    w += __builtin_popcount(k0);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(t + w), _mm_unpackhi_epi64(p, p));
    w += __builtin_popcount(k1);
    i += 16;
  }
  return {w, i};
}
#else
ValueTail digestValueBlocksWide(uint8_t*, int64_t, int64_t w, int64_t i) { return {w, i}; }
#endif

}  // namespace core::digest::internal
