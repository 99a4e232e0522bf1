// plain_run.h: the digester's block reader for plain stretches: words of
// letters, "_" and single digits, separated by single blanks, commas and
// qualifier dots, copied 32 bytes at a time. Internal to the digester.
//
// Why: most of a long statement is such a stretch ("t0.user_id, t0.name AS c1
// FROM orders o"), and the byte loop pays a mispredicted branch at the end of
// every word and separator, whose lengths no predictor can guess. Here the
// block is classified with vector compares into bit masks, one bit per byte;
// the stretch is the longest prefix that ends right after a whole word and
// holds no byte with a rule of its own, found with a few mask operations and
// no branch per byte or per word. In such a stretch every byte becomes exactly
// one digest byte (A-Z to a-z, white space to a blank, a masked digit to "?"),
// so it is copied as a block. Anything else (white-space runs, a dot beside a
// blank, digit runs, names that may be hex, literals, operators, parentheses,
// "null"/"true"/"false" and other word ends with a rule) ends the stretch and
// is left to the byte loop, whose rules this reproduces exactly.
//
// Two readers: SSE2 (the x86-64 baseline, inline) and AVX2 (plain_run_avx2.h,
// chosen at run time where the processor has it: half the instructions). The
// AVX2 one also takes blank runs (the line break and indent before "FROM",
// "AND", "LEFT JOIN" in a laid-out statement) into a stretch: it packs the
// bytes a run drops with a byte shuffle, which the x86-64 baseline lacks.
#pragma once

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace core::digest::internal {

// The bytes one block reads (and the most it may write); the caller gives at
// least this many readable bytes.
inline constexpr int64_t kPlainBlock = 32;

// Sixteen bytes, so that it fits in two registers: a larger one, returned by
// a reader that is not inlined, goes through memory, a dozen instructions a
// block to pack and as many to read back.
struct PlainRun {
  int32_t len;      // bytes read, 0 when no stretch starts here
  int32_t written;  // digest bytes written: len less the blank runs' extra bytes
  int32_t steps;    // loop steps the byte loop would have counted for them,
                    // one for a word that starts the block
  // The block's end cut the stretch, which may go on in the next block. Else
  // a byte with a rule of its own is near: the next block would stop there
  // with no whole word before it, so it is not read.
  bool more;
};

// The classes of a block's 32 bytes, bit i for byte i.
struct BlockBits {
  uint32_t letter;  // A-Z a-z
  uint32_t digit;   // 0-9
  uint32_t hex;     // 0-9 A-F a-f
  uint32_t space;   // 0x00-0x20 (0xA0, also white space, is left to the byte loop)
  uint32_t under;   // "_"
  uint32_t dot;     // "."
  uint32_t word;    // the bytes a word reads on: letters, digits, "_", "$"
  uint32_t good;    // letters, digits, "_", white space, "," and "."
  uint32_t l, e, us;  // "l", "e", "u" or "s" in either case
};

struct Stretch {
  int len;           // 0: none
  uint32_t counted;  // the bytes that each count one loop step
  uint32_t drop;     // the bytes that write nothing: the rest of a blank run
  bool more;         // no byte with a rule of its own in the block
};

// Where the plain stretch at the start of a block ends. `in` is the block, for
// the one byte after the stretch. A reader that can pack bytes (`pack`) takes
// blank runs into the stretch, as one blank each; the others stop at them.
// Shared by the readers; inlined into each, so it takes the instructions of
// the reader's target.
[[gnu::always_inline]] inline Stretch plainStretch(const BlockBits& b, const uint8_t* in, bool pack) {
  // "m << k" asks about byte i - k, "m >> k" about byte i + k (bytes outside
  // the block read as in no class).
  const uint32_t hex_letter = b.hex & ~b.digit;
  const uint32_t starts = b.word & ~(b.word << 1);
  // The last byte of each word whose end is seen inside the block.
  const uint32_t ends = b.word & ~(b.word >> 1) & ~(1u << 31);

  // The second and later bytes of each blank run: the byte loop skips them.
  const uint32_t run_tail = b.space & (b.space << 1);

  uint32_t bad = ~b.good;                                           // "$" and the rest
  if (!pack) bad |= run_tail;                                       // a run: one blank
  bad |= b.dot & ((b.space << 1) | (b.space >> 1) | (b.digit >> 1));  // "a . b", ".5"
  bad |= starts & ~b.letter;                                        // "_x", "$x", numbers
  // A digit is one "?" only when it is a run of one (no hex digit after it)
  // and the digest before it ends in no hex digit, or in one hex letter after
  // a byte that is neither a hex digit nor the "_" that starts a hex name.
  const uint32_t one_digit =
      ~(b.hex >> 1) & (~(b.hex << 1) | ((hex_letter << 1) & ~(b.hex << 2) & ~(b.under << 2)));
  bad |= b.digit & ~one_digit;
  // Word ends with a rule: "null", "true" and "false", tested loosely as
  // "ll", "ue" and "se".
  bad |= ends & ((b.l & (b.l << 1)) | (b.e & (b.us << 1)));
  // A 17-byte "start_replication" has a rule of its own: a word that ends 11
  // bytes after a "_" (perhaps one of an earlier word) is left to the byte
  // loop.
  bad |= ends & (b.under << 11);

  // The words that end before the first bad byte; with no bad byte,
  // (bad & -bad) - 1 keeps them all.
  uint32_t kept_ends = ends & ((bad & (0u - bad)) - 1);
  if (kept_ends == 0) return {0, 0, 0, false};
  int len = 32 - __builtin_clz(kept_ends);  // right after the last of them
  // A word before a quote may be a prefixed literal (x'..', e'..').
  if (in[len] == '\'') {
    kept_ends &= ~(1u << (len - 1));
    if (kept_ends == 0) return {0, 0, 0, false};
    len = 32 - __builtin_clz(kept_ends);
  }
  // One loop step per separator byte (a blank run counts once) and one per
  // word after the first. len < 32: the last byte ends no word seen here.
  const uint32_t in_stretch = (1u << len) - 1;
  const uint32_t separators = b.good & ~b.word & ~run_tail;
  return {len, (starts | separators) & in_stretch, run_tail & in_stretch, bad == 0};
}

// The keep masks of the readers' blends: byte k of kKeepBytes + 32 - len is
// 0xFF for k < len and 0 after.
alignas(32) inline constexpr uint8_t kKeepBytes[64] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Whether the AVX2 reader (plain_run_avx2.h) may run here: asked once, at
// start-up. A digest made before that (from another static initializer) reads
// false and takes the baseline reader, which gives the same digests.
extern const bool kWideBlocks;

#if defined(__SSE2__)

namespace plain_internal {

inline __m128i inRange(__m128i x, char lo, char span) {
  const __m128i d = _mm_sub_epi8(x, _mm_set1_epi8(lo));
  // Unsigned d <= span: the minimum leaves exactly those bytes unchanged.
  return _mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(span)), d);
}

inline uint32_t bits(__m128i lo, __m128i hi) {
  return static_cast<uint32_t>(_mm_movemask_epi8(lo)) | (static_cast<uint32_t>(_mm_movemask_epi8(hi)) << 16);
}

inline __m128i eq(__m128i x, char c) { return _mm_cmpeq_epi8(x, _mm_set1_epi8(c)); }

inline __m128i select(__m128i mask, __m128i a, __m128i b) {
  return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b));
}

// The set bits of v, in a few operations: the x86-64 baseline has no popcnt,
// and the library's fallback costs a call per block.
inline int countBits(uint32_t v) {
  v = v - ((v >> 1) & 0x55555555u);
  v = (v & 0x33333333u) + ((v >> 2) & 0x33333333u);
  v = (v + (v >> 4)) & 0x0F0F0F0Fu;
  return static_cast<int>((v * 0x01010101u) >> 24);
}

}  // namespace plain_internal

// Reads the block at `in` (kPlainBlock readable bytes) and writes the stretch
// at `out`, which lies at or before `in` in the same buffer. Only the stretch's
// own bytes change: the rest of the block is written back as it was, so bytes
// not yet read survive. `in[0]` must either follow a word the byte loop just
// read (the digest ending in a word byte there) or start a word after a digest
// byte that no rule of the byte loop joins with it (see wordBlockMayStart in
// loop.cc); the bytes before the block are read as in no class. Always
// inlined: a call per block costs more than a short stretch saves.
[[gnu::always_inline]] inline PlainRun copyPlainRun(const uint8_t* in, uint8_t* out) {
  using namespace plain_internal;
  const __m128i x0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  const __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16));
  // OR-ing 0x20 lower-cases letters and maps no other byte onto a letter.
  const __m128i y0 = _mm_or_si128(x0, _mm_set1_epi8(0x20));
  const __m128i y1 = _mm_or_si128(x1, _mm_set1_epi8(0x20));
  const __m128i letter0 = inRange(y0, 'a', 25), letter1 = inRange(y1, 'a', 25);
  const __m128i digit0 = inRange(x0, '0', 9), digit1 = inRange(x1, '0', 9);
  const __m128i space0 = _mm_cmpeq_epi8(_mm_min_epu8(x0, _mm_set1_epi8(0x20)), x0);
  const __m128i space1 = _mm_cmpeq_epi8(_mm_min_epu8(x1, _mm_set1_epi8(0x20)), x1);
  const __m128i under0 = eq(x0, '_'), under1 = eq(x1, '_');
  const __m128i word0 = _mm_or_si128(_mm_or_si128(letter0, digit0), under0);
  const __m128i word1 = _mm_or_si128(_mm_or_si128(letter1, digit1), under1);
  const __m128i dot0 = eq(x0, '.'), dot1 = eq(x1, '.');
  const __m128i sep0 = _mm_or_si128(_mm_or_si128(space0, dot0), eq(x0, ','));
  const __m128i sep1 = _mm_or_si128(_mm_or_si128(space1, dot1), eq(x1, ','));

  BlockBits b;
  b.letter = bits(letter0, letter1);
  b.digit = bits(digit0, digit1);
  b.hex = bits(_mm_or_si128(digit0, inRange(y0, 'a', 5)), _mm_or_si128(digit1, inRange(y1, 'a', 5)));
  b.space = bits(space0, space1);
  b.under = bits(under0, under1);
  b.dot = bits(dot0, dot1);
  b.word = bits(_mm_or_si128(word0, eq(x0, '$')), _mm_or_si128(word1, eq(x1, '$')));
  b.good = bits(_mm_or_si128(word0, sep0), _mm_or_si128(word1, sep1));
  b.l = bits(eq(y0, 'l'), eq(y1, 'l'));
  b.e = bits(eq(y0, 'e'), eq(y1, 'e'));
  b.us = bits(_mm_or_si128(eq(y0, 'u'), eq(y0, 's')), _mm_or_si128(eq(y1, 'u'), eq(y1, 's')));
  const Stretch st = plainStretch(b, in, /*pack=*/false);
  if (st.len == 0) return {0, 0, 0, false};

  // The digest bytes: letters lower-cased, white space a blank, digits "?",
  // each with two operations on y (which is x for digits, "," and "."): "_"
  // takes back its 0x20, digits 0x3X become 0x3F, white space 0x20-0x3F 0x20.
  const __m128i m0 = _mm_andnot_si128(_mm_and_si128(space0, _mm_set1_epi8(0x1F)),
                                      _mm_or_si128(_mm_xor_si128(y0, _mm_and_si128(under0, _mm_set1_epi8(0x20))),
                                                   _mm_and_si128(digit0, _mm_set1_epi8(0x0F))));
  const __m128i m1 = _mm_andnot_si128(_mm_and_si128(space1, _mm_set1_epi8(0x1F)),
                                      _mm_or_si128(_mm_xor_si128(y1, _mm_and_si128(under1, _mm_set1_epi8(0x20))),
                                                   _mm_and_si128(digit1, _mm_set1_epi8(0x0F))));
  // Outside the stretch the destination keeps its bytes (a read, a blend and
  // a write: a plain store could clobber input not yet read).
  const __m128i keep0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kKeepBytes + 32 - st.len));
  const __m128i keep1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kKeepBytes + 48 - st.len));
  const __m128i d0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(out));
  const __m128i d1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(out + 16));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), select(keep0, m0, d0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), select(keep1, m1, d1));
  return {st.len, st.len, countBits(st.counted), st.more};
}

#else

// Without SSE2 every stretch is left to the byte loop.
inline PlainRun copyPlainRun(const uint8_t*, uint8_t*) { return {0, 0, 0, false}; }

#endif

}  // namespace core::digest::internal
