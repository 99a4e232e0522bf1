// plain_run.cc: the AVX2 block reader of plain stretches (see plain_run.h),
// built for AVX2 whatever the build's target and run only where the processor
// has it: one 32-byte register per class instead of two, three-operand forms
// instead of copies, and popcnt.
#include "core/digest/plain_run.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace core::digest::internal {

#if defined(__x86_64__)

extern const bool kWideBlocks = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt") && __builtin_cpu_supports("bmi");
}();

namespace {

#define RR_WIDE_TARGET __attribute__((target("avx2,popcnt,bmi")))

RR_WIDE_TARGET inline __m256i inRange(__m256i x, char lo, char span) {
  const __m256i d = _mm256_sub_epi8(x, _mm256_set1_epi8(lo));
  // Unsigned d <= span: the minimum leaves exactly those bytes unchanged.
  return _mm256_cmpeq_epi8(_mm256_min_epu8(d, _mm256_set1_epi8(span)), d);
}

RR_WIDE_TARGET inline uint32_t bits(__m256i m) { return static_cast<uint32_t>(_mm256_movemask_epi8(m)); }

RR_WIDE_TARGET inline __m256i eq(__m256i x, char c) { return _mm256_cmpeq_epi8(x, _mm256_set1_epi8(c)); }

}  // namespace

RR_WIDE_TARGET PlainRun copyPlainRunAvx2(const uint8_t* in, uint8_t* out) {
  const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
  // OR-ing 0x20 lower-cases letters and maps no other byte onto a letter.
  const __m256i y = _mm256_or_si256(x, _mm256_set1_epi8(0x20));
  const __m256i letter = inRange(y, 'a', 25);
  const __m256i digit = inRange(x, '0', 9);
  const __m256i space = _mm256_cmpeq_epi8(_mm256_min_epu8(x, _mm256_set1_epi8(0x20)), x);
  const __m256i under = eq(x, '_');
  const __m256i word = _mm256_or_si256(_mm256_or_si256(letter, digit), under);
  const __m256i dot = eq(x, '.');
  const __m256i sep = _mm256_or_si256(_mm256_or_si256(space, dot), eq(x, ','));

  BlockBits b;
  b.letter = bits(letter);
  b.digit = bits(digit);
  b.hex = bits(_mm256_or_si256(digit, inRange(y, 'a', 5)));
  b.space = bits(space);
  b.under = bits(under);
  b.dot = bits(dot);
  b.word = bits(_mm256_or_si256(word, eq(x, '$')));
  b.good = bits(_mm256_or_si256(word, sep));
  b.l = bits(eq(y, 'l'));
  b.e = bits(eq(y, 'e'));
  b.us = bits(_mm256_or_si256(eq(y, 'u'), eq(y, 's')));
  const Stretch st = plainStretch(b, in);
  if (st.len == 0) return {0, 0, false};

  // The digest bytes: letters lower-cased, white space a blank, digits "?".
  __m256i m = _mm256_blendv_epi8(x, y, letter);
  m = _mm256_blendv_epi8(m, _mm256_set1_epi8('?'), digit);
  m = _mm256_blendv_epi8(m, _mm256_set1_epi8(' '), space);
  // Outside the stretch the destination keeps its bytes (a read, a blend and
  // a write: a plain store could clobber input not yet read).
  const __m256i keep = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kKeepBytes + 32 - st.len));
  const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(out));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_blendv_epi8(d, m, keep));
  return {st.len, __builtin_popcount(st.counted), st.more};
}

#undef RR_WIDE_TARGET

#else

extern const bool kWideBlocks = false;
PlainRun copyPlainRunAvx2(const uint8_t*, uint8_t*) { return {0, 0, false}; }

#endif

}  // namespace core::digest::internal
