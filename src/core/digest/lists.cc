// lists.cc: the rules that shorten a statement by its structure: IN lists,
// VALUES/VALUE/FIELD lists and ARRAY constructors collapse, sub-selects are
// digested by a nested call, and a group repeating the one before it is dropped.
#include <algorithm>
#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/digest/call.h"
#include "core/digest/scanners.h"

namespace core::digest::internal {
namespace {

bool equalsFold(const uint8_t* p, const char* lower, int64_t n) {
  for (int64_t i = 0; i < n; ++i) {
    if (ToLower(p[i]) != static_cast<uint8_t>(lower[i])) return false;
  }
  return true;
}

// The bytes valuesList has a rule for inside a list: quotes, parentheses,
// ",", the "/" and "-" that may open a comment and the "$" that may open a
// dollar quote; with mysql also its back quote and "#" comment, with mssql
// the "[" of its bracketed name.
constexpr std::array<bool, 256> makeListRule(bool mysql, bool mssql) {
  std::array<bool, 256> t{};
  for (uint8_t c : {'"', '\'', '(', ')', ',', '/', '-', '$'}) t[c] = true;
  if (mysql) t['`'] = t['#'] = true;
  if (mssql) t['['] = true;
  return t;
}

// Indexed by (mysql ? 1 : 0) + (mssql ? 2 : 0).
constexpr std::array<std::array<bool, 256>, 4> kListRules = {
    makeListRule(false, false), makeListRule(true, false), makeListRule(false, true),
    makeListRule(true, true)};

// The first position in [r, stop) whose byte the dialect's rule table
// (kListRules[kDialect]) marks, a "," aside (valuesList calls it where commas
// change nothing), or stop. Sixteen bytes are tested at a time while sixteen
// remain: list items are short, and a byte-wise scan mispredicts its exit at
// almost every one.
template <int kDialect>
int64_t nextListRule(const uint8_t* in, int64_t r, int64_t stop) {
  constexpr bool kMysql = (kDialect & 1) != 0;
  constexpr bool kMssql = (kDialect & 2) != 0;
#if defined(__SSE2__)
  for (; stop - r >= 16; r += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + r));
    const __m128i quotes = _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\'')));
    const __m128i parens = _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('(')), _mm_cmpeq_epi8(x, _mm_set1_epi8(')')));
    __m128i openers = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('/')), _mm_cmpeq_epi8(x, _mm_set1_epi8('-'))),
                                   _mm_cmpeq_epi8(x, _mm_set1_epi8('$')));
    if constexpr (kMysql) {
      openers = _mm_or_si128(openers, _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('`')), _mm_cmpeq_epi8(x, _mm_set1_epi8('#'))));
    }
    if constexpr (kMssql) openers = _mm_or_si128(openers, _mm_cmpeq_epi8(x, _mm_set1_epi8('[')));
    const int mask = _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(quotes, parens), openers));
    if (mask != 0) return r + __builtin_ctz(static_cast<unsigned>(mask));
  }
#endif
  const std::array<bool, 256>& rule = kListRules[kDialect];
  while (r < stop && (!rule[in[r]] || in[r] == ',')) ++r;
  return r;
}

// Where the run of digits, commas and white space (0x00-0x20) that starts at
// r ends: read sixteen bytes at a time while a whole block lies before
// `limit`, so possibly before the run's end. Numbers of plain digits and the
// commas between them are most of a long IN list ("IN (5952657, 8880118,
// ..."), and their steps cost a dozen tests per element.
int64_t digitListRun(const uint8_t* in, int64_t r, int64_t limit) {
#if defined(__SSE2__)
  for (; limit - r >= 16; r += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + r));
    // A byte that '0' takes to 0..9 is a digit, one of 0x20 or below white
    // space: the unsigned minimum leaves exactly those unchanged.
    const __m128i d = _mm_sub_epi8(x, _mm_set1_epi8('0'));
    const __m128i digit = _mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(9)), d);
    const __m128i space = _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(0x20)), x);
    const __m128i comma = _mm_cmpeq_epi8(x, _mm_set1_epi8(','));
    const int mask = _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(digit, space), comma));
    if (mask != 0xFFFF) return r + __builtin_ctz(~static_cast<unsigned>(mask));
  }
#else
  (void)in;
  (void)limit;
#endif
  return r;
}

// Whether the "$" at r opens a dollar-quoted literal: not before a digit (a
// parameter) and not right after a name's byte, where PostgreSQL reads it as
// part of the name ("a$b", "price$"). The list rules read byte by byte, not
// by words as the loop does, so a name's "$" reaches them on its own: taken
// for an opener, it would pass the rest of the statement as a literal.
bool opensDollarQuote(const uint8_t* in, int64_t r, int64_t plen) {
  if (r + 1 < plen && IsDigit(in[r + 1])) return false;
  if (r == 0) return true;
  const uint8_t before = in[r - 1];
  return !(IsWord(before) || before == '$' || before >= 0x80);
}

}  // namespace

// The steps of inList's loop for its commonest bytes (blanks, commas, plain
// numbers, quoted strings), with the position in a register: the general
// steps write through out_, which may alias the members, so they reload them
// all per element, and a long IN list is mostly these bytes. Returns where
// the general steps take over: at the first other byte, after its leading
// blanks (which they skip again, as a no-op), or at or past end_.
int64_t Call::plainElements(int64_t r, bool* first) const {
  const uint8_t* in = in_;
  const int64_t end = end_, plen = plen_, vlen = vlen_;
  const bool pgsql = flag(Flag::pgsql);
  const uint8_t alt = (flag(Flag::mysql) && !flag(Flag::ansi_quotes)) ? '"' : 0;
  const bool blocks = sh_.settings->plain_runs;
  while (r < end) {
    while (r < plen && IsSpace(in[r])) ++r;  // skipWs, the virtual tail included
    if (r >= plen) {
      // Only the virtual blanks are left: skipped to vlen, which end does
      // not pass.
      if (r < vlen) r = vlen;
      break;
    }
    if (r >= end) break;
    const uint8_t b = in[r];
    // A run of plain numbers and commas is passed in blocks. The steps below
    // would end where the blocks do, except at a number that a byte after
    // them may continue ("1.5", "0x1f", "12ab", a digit past the last whole
    // block) or that ends where the readable text does: the steps take over at
    // such a number's first digit, as they would reach it.
    if (blocks && (b == ',' || IsDigit(b))) {
      const int64_t limit = std::min(end, plen);
      int64_t to = digitListRun(in, r, limit);
      if (to > r && IsDigit(in[to - 1]) && (to == limit || in[to] == '.' || IsWord(in[to]))) {
        while (to > r && IsDigit(in[to - 1])) --to;
      }
      if (to > r) {
        r = to;
        *first = false;
        continue;
      }
    }
    if (b == ',') {
      ++r;
    } else if (IsDigit(b)) {
      const int64_t num = skipNumberLiteral(in + r, plen - r, /*after_value=*/false);
      if (num == 0) break;
      r += num;
    } else if (b == '\'') {
      r += skipStringLiteral(r, '\'', alt, pgsql);
    } else {
      break;
    }
    *first = false;
    // The commonest separator, ", ", passed here as the next two steps would
    // pass it (while a byte before end remains after it, so that the blank
    // skip that follows starts where theirs would end).
    if (r + 2 < end && r + 1 < plen && in[r] == ',' && in[r + 1] == ' ') r += 2;
  }
  return r;
}

bool Call::inList() {
  const bool m = (w_ >= 5 && endsWith("in(", 3) && !IsWord(out_[w_ - 4])) ||
                 (w_ >= 6 && endsWith("in (", 4) && !IsWord(out_[w_ - 5]));
  if (!m) return false;
  group_starts_.push(w_);
  const bool pgsql = flag(Flag::pgsql);
  const bool mysql = flag(Flag::mysql);
  const bool ansi = flag(Flag::ansi_quotes);
  const bool mssql = flag(Flag::mssql);
  bool first = true;
  bool closed = false;
  for (;;) {
    r_ = plainElements(r_, &first);
    if (r_ >= end_) break;
    r_ += skipWs(r_);
    if (r_ >= end_) break;
    const uint8_t b = at(r_);
    if (b == '/' && r_ + 1 < vlen_ && at(r_ + 1) == '*') {
      r_ += skipDashStarComment(r_).consumed;
      continue;
    }
    // A line comment is read as the loop reads one. Taken for two minus signs
    // and words, it would leave its words in the digest, and a quote in it
    // ("-- don't") would open a literal whose end opens the next: the list's
    // own literals would then reach the digest as names.
    if (b == '-' && r_ + 1 < end_ && at(r_ + 1) == '-') {
      if (r_ + 2 == end_) {
        r_ = end_;
        continue;
      }
      if (mssql || IsSpace(at(r_ + 2))) {
        const void* nl = std::memchr(in_ + r_ + 2, '\n', static_cast<size_t>(std::max<int64_t>(plen_ - r_ - 2, 0)));
        r_ = nl != nullptr ? static_cast<const uint8_t*>(nl) - in_ : end_;
        continue;
      }
    }
    // So is mysql's "#" comment.
    if (mysql && b == '#') {
      const void* nl = std::memchr(in_ + r_ + 1, '\n', static_cast<size_t>(std::max<int64_t>(plen_ - r_ - 1, 0)));
      r_ = nl != nullptr ? static_cast<const uint8_t*>(nl) - in_ : end_;
      continue;
    }
    // A prefixed string (E'...', X'...', B'...') is a literal as in the loop,
    // not a name followed by a string: read as a name, each would leave its
    // letter and make the digest grow with the list.
    if ((b == 'x' || b == 'X' || b == 'b' || b == 'B' || (pgsql && (b == 'e' || b == 'E'))) &&
        r_ + 1 < plen_ && in_[r_ + 1] == '\'') {
      r_ += 1 + skipStringLiteral(r_ + 1, '\'', 0, /*doubled=*/false);
      first = false;
      continue;
    }
    // So are a national string (N'...') and, with pgsql, a Unicode one
    // (U&'...'): their quoted part is a plain string, read as the one below.
    if ((b == 'n' || b == 'N') && r_ + 1 < plen_ && in_[r_ + 1] == '\'') {
      r_ += 1 + skipStringLiteral(r_ + 1, '\'', (mysql && !ansi) ? '"' : 0, pgsql);
      first = false;
      continue;
    }
    if (pgsql && (b == 'u' || b == 'U') && r_ + 2 < plen_ && in_[r_ + 1] == '&' && in_[r_ + 2] == '\'') {
      r_ += 2 + skipStringLiteral(r_ + 2, '\'', 0, /*doubled=*/true);
      first = false;
      continue;
    }
    // And so is mysql's string with a character-set introducer (_utf8mb4'...'),
    // found as the loop finds one: left to the loop, each would stay in the
    // list as its own "?".
    if (mysql && b == '_' && end_ - (r_ + 1) >= 2) {
      int64_t p = r_ + 1;
      while (p < end_ && Is(at(p), kAlnum)) ++p;
      if (p > r_ + 1) {
        while (p < end_ && IsSpace(at(p))) ++p;
        if (p < end_ && (at(p) == '\'' || (at(p) == '"' && !ansi))) {
          r_ = p + (at(p) == '\'' ? skipStringLiteral(p, '\'', ansi ? 0 : '"', pgsql)
                                  : skipStringLiteral(p, '"', '\'', pgsql));
          first = false;
          continue;
        }
      }
    }
    if (Is(b, kLetter)) {
      // A "$" after the first byte belongs to the name, as PostgreSQL and the
      // loop's words read it ("a$b", "price$"): left behind, it would open a
      // dollar quote that passes the rest of the statement over.
      int64_t n = 0;
      while (r_ + n < plen_ && (IsWord(in_[r_ + n]) || (pgsql && in_[r_ + n] == '$'))) ++n;
      if (first && n == 6 && equalsFold(in_ + r_, "select", 6)) {
        if (depth_ + 1 > kMaxSubselectDepth) {
          if (w_ < end_) put('?');
          r_ = end_;
          truncated_ = true;
          return true;
        }
        Call sub(sh_, out_ + r_, in_ + r_, plen_ - r_, vlen_ - r_, flags_, /*inner=*/true, depth_ + 1,
                 /*top=*/false, /*normalized=*/true);
        sub.run();
        if (sub.truncated()) truncated_ = true;
        if (w_ + sub.length() <= end_) {
          std::memmove(out_ + w_, out_ + r_, static_cast<size_t>(sub.length()));
          sh_.work.bytes_moved += sub.length();
          w_ += sub.length();
          if (w_ < end_) {
            put(')');
            closed = true;
          }
        }
        r_ += sub.consumed();
        if (sub.stopped()) {
          end_ = r_;
          return true;
        }
        break;
      }
      // null, true and false are values, as in the loop: kept as names they
      // would give each boolean value its own id.
      if ((n == 4 && (equalsFold(in_ + r_, "null", 4) || equalsFold(in_ + r_, "true", 4))) ||
          (n == 5 && equalsFold(in_ + r_, "false", 5))) {
        r_ += n;
        first = false;
        continue;
      }
      std::memmove(out_ + w_, in_ + r_, static_cast<size_t>(n));
      const int64_t v = digestValue(out_ + w_, n, /*word_plus=*/true);
      w_ += v;
      if (v > 0 && out_[w_ - 1] == '_') out_[w_ - 1] = '?';
      r_ += n;
      r_ += skipWs(r_);
      if (r_ < end_ && at(r_) == ',') {
        ++r_;
        put(',');
      }
      continue;
    }
    if (b == ',') {  // the commonest byte here; no number starts with it
      ++r_;
      first = false;
      continue;
    }
    if (IsDigit(b) || b == '+' || b == '-' || b == '.') {
      const bool after_value = b == '.' && w_ > 0 && (out_[w_ - 1] == '?' || IsWord(out_[w_ - 1]));
      const int64_t num = skipNumberLiteral(in_ + r_, plen_ - r_, after_value);
      if (num > 0) {
        r_ += num;
        first = false;
        continue;
      }
    }
    if (b == '\'') {
      r_ += skipStringLiteral(r_, '\'', (mysql && !ansi) ? '"' : 0, pgsql);
    } else if (b == '"' && !ansi) {
      r_ += skipStringLiteral(r_, '"', '\'', pgsql);
    } else if ((mysql && b == '`') || (ansi && b == '"') || (mssql && b == '[')) {
      NameCopy nc = copyObjectName(r_, /*capture=*/false);
      r_ = nc.read_after;
      w_ += nc.written;
    } else if (b == '%' || b == '*' || b == '+' || b == '-' || b == '/' || b == '<' || b == '=' || b == '>') {
      put(b);
      ++r_;
    } else if (b == ',' || b == '?') {
      ++r_;
    } else if (pgsql && b == '$' && r_ + 1 < plen_ && IsDigit(in_[r_ + 1])) {
      ++r_;
      while (r_ < plen_ && IsDigit(in_[r_])) ++r_;
    } else if (pgsql && b == '$') {
      r_ = dollarQuoteEnd(r_);  // a dollar-quoted literal, as in the loop
    } else if (pgsql && b == '(' && end_ - (r_ + 1) >= 3) {
      // A parenthesised parameter: ( $1 )
      int64_t p = r_ + 1;
      while (p < end_ && IsSpace(at(p))) ++p;
      if (p >= end_ || at(p) != '$') break;
      ++p;
      const int64_t digits = p;
      while (p < end_ && IsDigit(at(p))) ++p;
      if (p == digits) break;
      while (p < end_ && IsSpace(at(p))) ++p;
      if (p < end_ && at(p) != ')') break;
      r_ = p < end_ ? p + 1 : p;
    } else {
      break;
    }
    first = false;
  }
  if (!first && w_ < end_ && out_[w_ - 1] == '(') put('?');
  if (r_ < end_ && at(r_) == ')') {
    ++r_;
    put(')');
    closed = true;
  }
  if (closed) groupClosed();
  return true;
}

bool Call::valuesList() {
  const bool m = (w_ >= 7 && endsWith("value(", 6) && !IsWord(out_[w_ - 7])) ||
                 (w_ >= 8 && endsWith("values(", 7) && !IsWord(out_[w_ - 8])) ||
                 (w_ >= 8 && endsWith("value (", 7) && !IsWord(out_[w_ - 8])) ||
                 (w_ >= 9 && endsWith("values (", 8) && !IsWord(out_[w_ - 9])) ||
                 (w_ >= 7 && endsWith("field(", 6)) || (w_ >= 8 && endsWith("field (", 7));
  if (!m) return false;
  group_starts_.push(w_);
  const bool pgsql = flag(Flag::pgsql);
  const bool mysql = flag(Flag::mysql);
  const bool ansi = flag(Flag::ansi_quotes);
  const bool mssql = flag(Flag::mssql);
  int64_t depth = 1;
  bool all_blank = true;
  bool comma_after = false;
  const uint8_t* in = in_;
  const int64_t end = end_;
  const int64_t plen = plen_;
  // The physical bytes to scan; the virtual tail past them is blanks.
  const int64_t stop = std::min(end, plen);
  const int dialect = (mysql ? 1 : 0) + (mssql ? 2 : 0);
  const std::array<bool, 256>& rule = kListRules[dialect];
  int64_t r = r_;
  while (r < end) {
    if (r >= plen) {  // the virtual tail is blanks, passed over
      r = end;
      break;
    }
    const uint8_t b = in[r];
    // Inside the list most bytes have no rule but the blank test: their run
    // is passed over here, without the tests below, which only match the
    // bytes the dialect's rule table marks. Once the list is known not blank,
    // the commas inside it are passed too: there a "," changes nothing (the
    // comma_after it clears was cleared by the "(" that opened the list).
    if (depth > 0 && (!rule[b] || (b == ',' && !all_blank))) {
      if (all_blank) {
        do {
          if (!IsSpace(in[r])) all_blank = false;
          ++r;
        } while (all_blank && r < stop && !rule[in[r]]);
        if (all_blank || r >= stop || rule[in[r]]) continue;
      }
      switch (dialect) {
        case 0: r = nextListRule<0>(in, r, stop); break;
        case 1: r = nextListRule<1>(in, r, stop); break;
        case 2: r = nextListRule<2>(in, r, stop); break;
        default: r = nextListRule<3>(in, r, stop); break;
      }
      continue;
    }
    if (b == '"' && !ansi) {
      r += skipStringLiteral(r, '"', '\'', pgsql);
      all_blank = false;
    } else if (b == '"' && depth > 0) {
      // A quoted name inside a row is passed whole, as the loop copies one:
      // a parenthesis in it would end the list and leave the name open, to
      // take the rest of the statement, literals included, into the digest;
      // a quote or "$" in it would open a literal. (At depth 0 it ends the
      // list, as every name does.)
      r += skipStringLiteral(r, '"', 0, /*doubled=*/false);
      all_blank = false;
    } else if (b == '\'') {
      // An escape string (E'...') is read by its backslashes alone, as the
      // loop and the ARRAY rule read one: with doubled quotes, E'a\'' would
      // take its escaped quote and its closing one for a pair and run on, and
      // a ")" in the next literal would end the row and leave the rest of
      // that literal in the digest.
      const bool escape = pgsql && r > r_ && (in[r - 1] == 'e' || in[r - 1] == 'E');
      r += skipStringLiteral(r, '\'', (mysql && !ansi) ? '"' : 0, pgsql && !escape);
      all_blank = false;
    } else if (b == '(') {
      ++depth;
      comma_after = false;
      ++r;
    } else if (b == ')') {
      if (depth == 0) break;
      --depth;
      ++r;
    } else if (b == ',') {
      comma_after = depth == 0;
      ++r;
      // The blank of ", " is passed here: the next step would pass it with
      // no other effect (a blank changes neither all_blank nor comma_after).
      if (r < stop && in[r] == ' ') ++r;
    } else if (b == '/') {
      if (end - (r + 1) >= 2 && at(r + 1) == '*') {
        r += skipDashStarComment(r).consumed;
      } else {
        ++r;
      }
    } else if (pgsql && b == '$' && opensDollarQuote(in, r, plen)) {
      // A dollar-quoted literal is passed whole, as a quoted one is: a
      // parenthesis or quote in it would end the list or open a literal.
      r = dollarQuoteEnd(r);
      all_blank = false;
    } else if (depth > 0 && b == '-' && r + 2 < stop && in[r + 1] == '-' &&
               (IsSpace(in[r + 2]) || flag(Flag::mssql))) {
      // A line comment inside a row (at depth 0 a "-" ends the list and the
      // loop reads the comment): its quotes and parentheses are no text.
      const void* nl = std::memchr(in + r + 2, '\n', static_cast<size_t>(stop - r - 2));
      r = nl != nullptr ? static_cast<const uint8_t*>(nl) - in : end;
    } else if (mysql && depth > 0 && b == '`') {
      // mysql's back-quoted name is passed whole, as a quoted one is above.
      r += skipStringLiteral(r, '`', 0, /*doubled=*/false);
      all_blank = false;
    } else if (mysql && depth > 0 && b == '#') {
      // mysql's "#" comment, as a line comment.
      const void* nl = std::memchr(in + r + 1, '\n', static_cast<size_t>(stop - r - 1));
      r = nl != nullptr ? static_cast<const uint8_t*>(nl) - in : end;
    } else if (mssql && depth > 0 && b == '[') {
      // mssql's bracketed name is passed whole, measured as the loop measures
      // it: a quote in it ("[it's]") would open a literal whose end opens the
      // next one, and that literal would reach the digest as text.
      r += skipStringLiteral(r, ']', 0, /*doubled=*/false);
      all_blank = false;
    } else if (depth > 0) {
      if (!IsSpace(b)) all_blank = false;
      ++r;
    } else if (Is(b, kListKeep) || (b == '!' && r + 1 < vlen_ && at(r + 1) == '=')) {
      break;
    } else {
      ++r;
    }
  }
  r_ = r;
  bool closed = false;
  if (w_ < end_) {
    if (!all_blank) put('?');
    if (w_ < end_) {
      put(')');
      if (comma_after && r_ < end_) put(',');
      closed = true;
    }
  }
  if (r_ >= end_) return true;
  if (IsSpace(readBack(r_ - 1))) put(' ');
  if (closed) groupClosed();
  return true;
}

void Call::arrayRule() {
  const bool m = (w_ >= 8 && endsWith("array[", 6) && !IsWord(out_[w_ - 7])) ||
                 (w_ >= 9 && endsWith("array [", 7) && !IsWord(out_[w_ - 8]));
  if (!m) return;
  int64_t depth = 1;
  bool non_empty = false;
  while (r_ < end_) {
    if (r_ >= plen_) {
      r_ = end_;
      break;
    }
    const uint8_t b = in_[r_];
    // A literal is passed whole: a bracket in it would end the array early
    // (and the rest of the literal, read as text, would reach the digest) or
    // never, and a digit in it would make the digest depend on its value.
    if (b == '\'') {
      r_ += skipStringLiteral(r_, '\'', 0, /*doubled=*/true);
      continue;
    }
    // An escape string is read as the loop reads it, by its backslashes
    // alone: read with doubled quotes, E'a\'' would take its escaped quote
    // and its closing one for a pair and run on into the next literal.
    if ((b == 'e' || b == 'E') && r_ + 1 < plen_ && in_[r_ + 1] == '\'') {
      r_ += 1 + skipStringLiteral(r_ + 1, '\'', 0, /*doubled=*/false);
      continue;
    }
    if (b == '$' && opensDollarQuote(in_, r_, plen_)) {
      r_ = dollarQuoteEnd(r_);
      continue;
    }
    // So is a quoted name: a bracket in it would end the array and leave the
    // name open, to take the rest of the statement into the digest.
    if (b == '"' && flag(Flag::ansi_quotes)) {
      r_ += skipStringLiteral(r_, '"', 0, /*doubled=*/false);
      continue;
    }
    // And so is a comment, as in a VALUES row: a quote in it ("-- don't")
    // would open a literal that takes the "]" and the rest of the statement.
    if (b == '/' && r_ + 1 < plen_ && in_[r_ + 1] == '*') {
      r_ += skipDashStarComment(r_).consumed;
      continue;
    }
    if (b == '-' && r_ + 2 < std::min(end_, plen_) && in_[r_ + 1] == '-' &&
        (IsSpace(in_[r_ + 2]) || flag(Flag::mssql))) {
      const void* nl = std::memchr(in_ + r_ + 2, '\n', static_cast<size_t>(std::min(end_, plen_) - r_ - 2));
      r_ = nl != nullptr ? static_cast<const uint8_t*>(nl) - in_ : end_;
      continue;
    }
    if (IsDigit(b)) {
      non_empty = true;
    } else if (b == '[') {
      ++depth;
      non_empty = true;
    } else if (b == ']') {
      if (--depth == 0) break;
    }
    ++r_;
  }
  if (non_empty) put('?');
  if (r_ < end_) {
    ++r_;
    put(']');
  }
}

void Call::subselect(int64_t word_w, int64_t word_r) {
  // Take the word back and let a nested call read it again, lower-cased.
  w_ = word_w;
  r_ = word_r;
  std::memcpy(in_ + r_, "select", 6);
  if (depth_ + 1 > kMaxSubselectDepth) {
    if (w_ < end_) put('?');
    r_ = end_;
    truncated_ = true;
    return;
  }
  Call sub(sh_, out_ + r_, in_ + r_, plen_ - r_, vlen_ - r_, flags_, /*inner=*/true, depth_ + 1,
           /*top=*/false, /*normalized=*/true);
  sub.run();
  if (sub.truncated()) truncated_ = true;
  if (strip_tables_ && expect_table_) {
    tables_.emplace_back("...");
    expect_table_ = false;
  }
  const int64_t len = sub.length();
  if (w_ + len <= end_) {
    std::memmove(out_ + w_, out_ + r_, static_cast<size_t>(len));
    sh_.work.bytes_moved += len;
    w_ += len;
    if (sub.closed() && w_ < end_) {
      put(')');
      --nest_;
      groupClosed();
    }
  } else if (w_ <= end_) {
    // Only whole words of what does not fit, up to its last blank.
    const int64_t k = end_ - w_ + 1;
    const uint8_t* src = out_ + r_;
    int64_t last_blank = -1;
    for (int64_t i = k - 1; i >= 0; --i) {
      if (src[i] == ' ') {
        last_blank = i;
        break;
      }
    }
    if (last_blank >= 0) {
      std::memmove(out_ + w_, src, static_cast<size_t>(last_blank + 1));
      sh_.work.bytes_moved += last_blank + 1;
      w_ += last_blank + 1;
    }
  }
  r_ += sub.consumed();
  if (sub.stopped()) end_ = r_;
}

void Call::groupClosed() {
  int64_t k = group_starts_.size();
  int64_t j = group_ends_.size();
  if (k >= 1 && j >= 1) {
    // Every earlier group end is a candidate, so a text of many distinct
    // groups costs quadratic time. Within a budget proportional to the text
    // (far beyond any real statement) all candidates are tried; past it only
    // the nearest ones, and a hostile text costs linear time.
    const int64_t nearest = j - kCollapseWindow;
    for (int64_t l = j - 1; l >= 0 && l >= j - k; --l) {
      if (collapse_budget_ <= 0 && l < nearest) break;
      --collapse_budget_;
      ++sh_.work.collapse_steps;
      const int64_t e = group_ends_[l];
      // While the ends ascend, an end below half the write position cannot
      // start a repetition, and neither can any earlier one.
      if (ends_sorted_ && 2 * e < w_) break;
      const int64_t s = group_starts_[l + k - j];
      if (e > 0 && e < s && e + 1 < w_ && w_ <= 2 * e &&
          std::memcmp(out_ + e, out_ + 2 * e - w_, static_cast<size_t>(w_ - e)) == 0) {
        w_ = e;
        const int64_t nk = l + k - j;
        group_ends_.truncate(l);
        group_starts_.truncate(nk);
        j = l;
        k = nk;
      }
    }
  }
  if (group_ends_.size() > 0 && w_ < group_ends_.back()) ends_sorted_ = false;
  group_ends_.push(w_);
}

}  // namespace core::digest::internal
