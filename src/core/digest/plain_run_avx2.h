// plain_run_avx2.h: the AVX2 block reader of plain stretches (see
// plain_run.h), for the digester's word runs built for AVX2 (loop.cc) whatever
// the build's target, and run only where the processor has it: one 32-byte
// register per class instead of two, three-operand forms instead of copies,
// popcnt, and a byte shuffle that packs blank runs. Internal to the digester;
// included where the functions built for AVX2 use it, and by plain_run.cc for
// the reader's constants.
#pragma once

#include <array>
#include <cstdint>

#include "core/digest/plain_run.h"

#if defined(__x86_64__)
#include <immintrin.h>

// The target of every function that uses this reader.
#define RR_WIDE_TARGET __attribute__((target("avx2,popcnt,bmi")))

namespace core::digest::internal::wide {


// The bytes the reader compares with, adds or blends in, each in all 32
// places (kWideSplats, plain_run.cc). Loaded from memory that the compiler
// cannot see into, they stay memory operands of the instructions that use
// them: a constant it can see, GCC rebuilds per block with a broadcast each
// (a dozen instructions a block, its registers being too few to keep them).
inline constexpr char kSplatBytes[] = {0x20, 'a', 25, '0', 9, 5, '_', '.', ',', '$', 'l', 'e', 'u', 's', '?'};
inline constexpr int kSplatCount = sizeof(kSplatBytes);
struct alignas(32) Splat {
  uint8_t b[32];
};
extern const std::array<Splat, kSplatCount> kWideSplats;

// The place of c in kSplatBytes, -1 when it is missing.
constexpr int splatIndex(char c) {
  for (int i = 0; i < kSplatCount; ++i) {
    if (kSplatBytes[i] == c) return i;
  }
  return -1;
}

// The byte c in all 32 places, from the table at k.
template <char c>
[[gnu::always_inline]] RR_WIDE_TARGET inline __m256i splat(const Splat* k) {
  constexpr int i = splatIndex(c);
  static_assert(i >= 0, "a byte missing from kSplatBytes");
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(k[i].b));
}

template <char lo, char span>
[[gnu::always_inline]] RR_WIDE_TARGET inline __m256i inRange(__m256i x, const Splat* k) {
  const __m256i d = _mm256_sub_epi8(x, splat<lo>(k));
  // Unsigned d <= span: the minimum leaves exactly those bytes unchanged.
  return _mm256_cmpeq_epi8(_mm256_min_epu8(d, splat<span>(k)), d);
}

[[gnu::always_inline]] RR_WIDE_TARGET inline uint32_t bits(__m256i m) { return static_cast<uint32_t>(_mm256_movemask_epi8(m)); }

template <char c>
[[gnu::always_inline]] RR_WIDE_TARGET inline __m256i eq(__m256i x, const Splat* k) {
  return _mm256_cmpeq_epi8(x, splat<c>(k));
}

// kPackIndex[k] is the shuffle that packs the bytes of an 8-byte group whose
// bits are set in k to the group's front, in order; 0x80 (which the shuffle
// turns into 0) fills the rest.
constexpr std::array<uint64_t, 256> makePackIndex() {
  std::array<uint64_t, 256> t{};
  for (int k = 0; k < 256; ++k) {
    uint64_t v = 0;
    int n = 0;
    for (int i = 0; i < 8; ++i) {
      if ((k >> i) & 1) v |= static_cast<uint64_t>(i) << (8 * n++);
    }
    for (; n < 8; ++n) v |= uint64_t{0x80} << (8 * n);
    t[k] = v;
  }
  return t;
}

inline constexpr std::array<uint64_t, 256> kPackIndex = makePackIndex();

// Packs the bytes of m whose bit is set in `keep` to the front of buf (40
// bytes), in order, 8-byte group by group: each group's shuffle leaves its
// kept bytes at its front and the next group's store starts right after them.
// Returns their number.
[[gnu::always_inline]] RR_WIDE_TARGET inline int packBytes(__m256i m, uint32_t keep, uint8_t* buf) {
  int n = 0;
  for (int half = 0; half < 2; ++half) {
    const __m128i v = half == 0 ? _mm256_castsi256_si128(m) : _mm256_extracti128_si256(m, 1);
    const uint32_t k0 = (keep >> (16 * half)) & 0xFF;
    const uint32_t k1 = (keep >> (16 * half + 8)) & 0xFF;
    // The high group's indices point into the high 8 bytes; 0x80 + 8 still
    // has the bit that gives 0.
    const __m128i idx = _mm_set_epi64x(static_cast<int64_t>(kPackIndex[k1] + 0x0808080808080808u),
                                       static_cast<int64_t>(kPackIndex[k0]));
    const __m128i p = _mm_shuffle_epi8(v, idx);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(buf + n), p);
    n += __builtin_popcount(k0);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(buf + n), _mm_unpackhi_epi64(p, p));
    n += __builtin_popcount(k1);
  }
  return n;
}

// Reads the block at `in` as copyPlainRun does (see there), with AVX2; the
// caller is itself built for AVX2 (RR_WIDE_TARGET) and runs only where
// kWideBlocks. Always inlined: a call per block costs its saved registers, its
// constants and a result through memory, a fifth of the block's work.
[[gnu::always_inline]] RR_WIDE_TARGET inline PlainRun copyPlainRunAvx2(const uint8_t* in, uint8_t* out) {
  // The constants' table, through an empty volatile asm: to the compiler it
  // is then read anew in every block, so it neither hoists the dozen
  // constants out of the caller's loop (spilling most of them to the stack
  // at every call, as registers are too few) nor rebuilds them.
  const Splat* k = kWideSplats.data();
  asm volatile("" : "+r"(k));
  const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
  // OR-ing 0x20 lower-cases letters and maps no other byte onto a letter.
  const __m256i y = _mm256_or_si256(x, splat<0x20>(k));
  const __m256i letter = inRange<'a', 25>(y, k);
  const __m256i digit = inRange<'0', 9>(x, k);
  const __m256i space = _mm256_cmpeq_epi8(_mm256_min_epu8(x, splat<0x20>(k)), x);
  const __m256i under = eq<'_'>(x, k);
  const __m256i word = _mm256_or_si256(_mm256_or_si256(letter, digit), under);
  const __m256i dot = eq<'.'>(x, k);
  const __m256i sep = _mm256_or_si256(_mm256_or_si256(space, dot), eq<','>(x, k));

  BlockBits b;
  b.letter = bits(letter);
  b.digit = bits(digit);
  b.hex = bits(_mm256_or_si256(digit, inRange<'a', 5>(y, k)));
  b.space = bits(space);
  b.under = bits(under);
  b.dot = bits(dot);
  b.word = bits(_mm256_or_si256(word, eq<'$'>(x, k)));
  b.good = bits(_mm256_or_si256(word, sep));
  b.l = bits(eq<'l'>(y, k));
  b.e = bits(eq<'e'>(y, k));
  b.us = bits(_mm256_or_si256(eq<'u'>(y, k), eq<'s'>(y, k)));
  const Stretch st = plainStretch(b, in, /*pack=*/true);
  if (st.len == 0) return {0, 0, 0, false};

  // The digest bytes: letters lower-cased, white space a blank, digits "?".
  __m256i m = _mm256_blendv_epi8(x, y, letter);
  m = _mm256_blendv_epi8(m, splat<'?'>(k), digit);
  m = _mm256_blendv_epi8(m, splat<' '>(k), space);
  int written = st.len;
  if (st.drop != 0) {
    // Blank runs write one blank each: the rest of each run is packed out.
    // Not aligned: a 32-byte aligned local makes every call realign its
    // stack frame, packed or not.
    uint8_t packed[40] = {};
    written = packBytes(m, ((1u << st.len) - 1) & ~st.drop, packed);
    m = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(packed));
  }
  // Outside the stretch the destination keeps its bytes (a read, a blend and
  // a write: a plain store could clobber input not yet read).
  const __m256i keep = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kKeepBytes + 32 - written));
  const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(out));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_blendv_epi8(d, m, keep));
  return {st.len, written, __builtin_popcount(st.counted), st.more};
}

}  // namespace core::digest::internal::wide

#endif
