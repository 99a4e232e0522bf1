// scanners.h: the digester's byte scanners that need nothing but the bytes they
// are given: numbers, hex look-ahead, digit-run masking, the word-plus and value
// normalisations of tag texts and list items, and the trigger-text
// normalisation. Internal to the digester.
//
// All of them take unsigned bytes and a length and never read past it; the ones
// that write do so in place, at or before the byte they are reading.
#pragma once

#include <array>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/digest/chars.h"

namespace core::digest::internal {

// The offset in [0, n) of the first byte of t that is `quote` or a backslash,
// or n when there is none. Literals are mostly short: sixteen bytes are tested
// at a time while sixteen remain, without a call per literal.
inline int64_t findQuoteOrBackslash(const uint8_t* t, int64_t n, uint8_t quote) {
  int64_t i = 0;
#if defined(__SSE2__)
  const __m128i q = _mm_set1_epi8(static_cast<char>(quote));
  const __m128i bs = _mm_set1_epi8('\\');
  for (; n - i >= 16; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + i));
    const int mask = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(x, q), _mm_cmpeq_epi8(x, bs)));
    if (mask != 0) return i + __builtin_ctz(static_cast<unsigned>(mask));
  }
#endif
  for (; i < n; ++i) {
    if (t[i] == quote || t[i] == '\\') return i;
  }
  return n;
}

// Lower-cases, maps every white-space byte to a blank and collapses blank runs
// to one blank (a leading or trailing blank stays). Returns the new length.
int64_t normalizeTriggerText(uint8_t* t, int64_t n);

// True when t starts with one or more hex letters followed by a digit.
inline bool hexLookahead(const uint8_t* t, int64_t n) {
  int64_t i = 0;
  while (i < n && Is(t[i], kHexLetter)) ++i;
  return i > 0 && i < n && IsDigit(t[i]);
}

// The length of the run of decimal digits at the start of t[0, n), sixteen
// bytes at a time while sixteen remain.
inline int64_t digitRun(const uint8_t* t, int64_t n) {
  int64_t i = 0;
#if defined(__SSE2__)
  for (; n - i >= 16; i += 16) {
    const __m128i d = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t + i)), _mm_set1_epi8('0'));
    // A digit is a byte that '0' takes to 0..9: the unsigned minimum with 9
    // leaves exactly those unchanged.
    const int digits = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(9)), d));
    if (digits != 0xFFFF) return i + __builtin_ctz(~static_cast<unsigned>(digits));
  }
#endif
  while (i < n && IsDigit(t[i])) ++i;
  return i;
}

// skipNumberLiteral's full scanner, for every literal its fast path leaves.
inline int64_t skipNumberLiteralFull(const uint8_t* t, int64_t n, bool after_value);

// The length of the numeric literal at the start of t (sign, hex "0x"/"0b",
// decimal with fraction and exponent), or 0 when there is none. `after_value`
// says whether the digest written so far ends with "?" or a word byte, which
// makes a leading "." a qualifier rather than a fraction.
inline int64_t skipNumberLiteral(const uint8_t* t, int64_t n, bool after_value) {
  // The commonest literal, a digit run ended by a byte that cannot continue a
  // number, is read here; everything else (signs, "0x"/"0b", fractions,
  // exponents, digits running into a word) by the full scanner.
  if (n > 0 && IsDigit(t[0])) {
    const int64_t j = 1 + digitRun(t + 1, n - 1);
    if (j == n || (t[j] != '.' && !IsWord(t[j]))) return j;
  }
  return skipNumberLiteralFull(t, n, after_value);
}

inline int64_t skipNumberLiteralFull(const uint8_t* t, int64_t n, bool after_value) {
  int64_t i = 0;
  if (n > 0 && Is(t[0], kSign)) i = 1;
  if (n - i >= 2 && t[i] == '0' && (t[i + 1] == 'x' || t[i + 1] == 'b')) {
    int64_t j = i + 2;
    while (j < n && Is(t[j], kHexDigit)) ++j;
    if (j == n) return n;
    return IsWord(t[j]) ? 0 : j;
  }
  int64_t j = i;
  while (j < n && IsDigit(t[j])) ++j;
  bool digits = j > i;
  if (j < n && t[j] == '.') {
    if (j == 0 && after_value) return 0;
    ++j;
    int64_t f = j;
    while (j < n && IsDigit(t[j])) ++j;
    digits = digits || j > f;
  }
  if (!digits) return 0;
  if (j == n) return n;
  if (t[j] != 'e' && t[j] != 'E') return IsWord(t[j]) ? 0 : j;
  ++j;
  if (j < n && Is(t[j], kSign)) ++j;
  while (j < n && IsDigit(t[j])) ++j;
  if (j == n) return n;
  return IsWord(t[j]) ? 0 : j;
}

// Digit-run masking at a byte that starts a masked run: skips the run in the
// input (decimal digits with `spare_hex`, else hex digits), removes the hex
// digits and "?" just written before it when they belong to the same hex-looking
// name, and writes one "?". `out` is where this name's output starts, `*w` the
// bytes written there so far. Returns the input bytes consumed.
inline int64_t maskDigitRun(const uint8_t* in, int64_t n, uint8_t* out, int64_t* w, bool spare_hex) {
  int64_t run = 0;
  if (spare_hex) {
    while (run < n && IsDigit(in[run])) ++run;
  } else {
    while (run < n && Is(in[run], kHexDigit)) ++run;
    int64_t o = 0;
    while (o < *w && (Is(out[*w - 1 - o], kHexDigit) || out[*w - 1 - o] == '?')) ++o;
    if (o >= 2 || run >= 2) {
      *w -= o;
    } else if (o == 1 && out[*w - 1] == '?') {
      *w -= 1;
    }
  }
  out[(*w)++] = '?';
  return run;
}

struct WordPlus {
  int64_t len;          // length of the leading word
  int64_t first_digit;  // position of its first digit, -1 for none
  int64_t hex_start;    // start of the hex run still open at its end, -1 for none
};
// Lower-cases the leading word in place and rewrites ":" and "=" as "_".
WordPlus skipWordPlus(uint8_t* t, int64_t n);

// What a plain tag text keeps of each byte: a-z and 0-9 as they are, A-Z
// lower-cased; 0 for every other byte, which becomes a "_".
constexpr std::array<uint8_t, 256> makeValueKeep() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) t[c] = static_cast<uint8_t>(c);
    if (c >= 'A' && c <= 'Z') t[c] = static_cast<uint8_t>(c + 32);
  }
  return t;
}

inline constexpr std::array<uint8_t, 256> kValueKeep = makeValueKeep();

// digestValue with `word_plus`.
int64_t digestWordPlus(uint8_t* t, int64_t n);

#if defined(__SSE2__)
// Which of sixteen bytes are ASCII letters or digits (0xFF each), and in
// *lowered the bytes with 0x20 OR-ed in: letters lower-cased, digits as they
// are. The unsigned minimum leaves exactly the bytes in range unchanged.
// Shared by the plain readers of tag texts, the AVX2 one included (an inline
// function of the baseline target inlines into it).
inline __m128i alnumBytes(__m128i x, __m128i* lowered) {
  const __m128i y = _mm_or_si128(x, _mm_set1_epi8(0x20));
  const __m128i l = _mm_sub_epi8(y, _mm_set1_epi8('a'));
  const __m128i d = _mm_sub_epi8(x, _mm_set1_epi8('0'));
  *lowered = y;
  return _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(l, _mm_set1_epi8(25)), l),
                      _mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(9)), d));
}
#endif

// The letters and digits at the start of t[0, n), lower-cased in place,
// sixteen at a time while `readable` bytes from t allow a whole load; returns
// their number. Most tag names and values are such a run ("users", "index",
// "3d12bb74") or start with one, and byte by byte each costs a table load, a
// test and a store. The bytes after the run are written back as they were.
inline int64_t lowerAlnumPrefix(uint8_t* t, int64_t n, int64_t readable) {
  int64_t i = 0;
#if defined(__SSE2__)
  const __m128i iota = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  while (i < n && readable - i >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + i));
    __m128i y;
    const __m128i alnum = alnumBytes(x, &y);
    const auto bits = static_cast<uint32_t>(_mm_movemask_epi8(alnum));
    int64_t run = __builtin_ctz(~bits);  // 16 when all are: bit 16 is clear
    if (run > n - i) run = n - i;
    const __m128i keep = _mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(run)), iota);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(t + i), _mm_or_si128(_mm_and_si128(keep, y), _mm_andnot_si128(keep, x)));
    i += run;
    if (run < 16) break;
  }
#else
  (void)t;
  (void)n;
  (void)readable;
#endif
  return i;
}

// The rest of digestValue's plain form, from byte i on with w bytes written
// (w <= i), a block of sixteen bytes at a time while a whole block lies inside
// t[0, n); returns where it stopped, for the byte loop to finish. Long tag
// values (a route, or several "key='value'" pairs read as one value) are runs
// of letters and digits between short runs of other bytes, which byte by byte
// cost some seven instructions a byte; here each block costs about thirty.
// Built for AVX2 (it packs with a byte shuffle): call it only where
// kWideBlocks (plain_run.h).
struct ValueTail {
  int64_t w;
  int64_t i;
};
ValueTail digestValueBlocksWide(uint8_t* t, int64_t n, int64_t w, int64_t i);

// Normalises a tag text or list item in place and returns its new length (0:
// no value). Without `word_plus`: lower case, digits and "_" kept, every other
// byte a "_", never a "_" at the start or after another "_". With `word_plus`:
// the word is cut before its first digit or its long trailing hex run, marked
// by a "_", and hex- or digit-led words are dropped. The plain form, that of
// every tag by default, is inline: tags are short, and two calls per tag cost
// about as much as their bytes.
//
// `readable`: the bytes readable from t, n or more; with 16 or more the
// leading letters and digits are read sixteen at a time. `wide`: the rest is
// read by digestValueBlocksWide while sixteen bytes of it remain (only where
// kWideBlocks).
inline int64_t digestValue(uint8_t* t, int64_t n, bool word_plus, int64_t readable = 0, bool wide = false) {
  if (word_plus) return digestWordPlus(t, n);
  // Letters and digits at the start are only lower-cased, and nothing
  // precedes them: the loop below would write each where it stands.
  int64_t w = lowerAlnumPrefix(t, n, readable);
  int64_t i = w;
  if (wide && n - i >= 16) {
    const ValueTail r = digestValueBlocksWide(t, n, w, i);
    w = r.w;
    i = r.i;
  }
  for (; i < n; ++i) {
    const uint8_t kept = kValueKeep[t[i]];
    if (kept != 0) {
      t[w++] = kept;
    } else if (w > 0 && t[w - 1] != '_') {
      t[w++] = '_';
    }
  }
  return w;
}

}  // namespace core::digest::internal
