// loop.cc: the normalisation loop: set-up of a call, the per-byte rules in
// their priority order, words, and the end of the text.
#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>
#include <string_view>

#include "core/digest/call.h"
#include "core/digest/plain_run.h"
#include "core/digest/plain_run_avx2.h"
#include "core/digest/scanners.h"
#include "core/digest/verb.h"

namespace core::digest::internal {

void Call::run() {
  if (!setup()) return;
  switch (loop()) {
    case Exit::kStop:
      earlyStop();
      return;
    case Exit::kChain:
      runChain();
      break;
    case Exit::kChainTruncate:
      runTruncateChain();
      break;
    case Exit::kClosed:
      closed_ = true;
      break;
    case Exit::kEnd:
      break;
  }
  finish();
}

bool Call::setup() {
  const Settings& s = *sh_.settings;
  const int64_t limit = s.max_digest_len;
  if (limit >= vlen_ || flag(Flag::digestNoTruncation)) {
    end_ = vlen_;
  } else {
    // 63 bytes past the limit stay readable for the rules that look ahead.
    if (vlen_ > limit + 63) {
      vlen_ = limit + 63;
      if (plen_ > vlen_) plen_ = vlen_;
    }
    end_ = limit;
  }
  truncated_ = end_ < vlen_;
  if (end_ == 0) {
    truncated_ = false;
    return false;
  }
  if (!s.flag_triggers.empty()) {
    if (!inner_) {
      if (!normalized_) {
        plen_ = normalizeTriggerText(in_, plen_);
        vlen_ = plen_;
        sh_.text_end = (in_ - sh_.origin) + plen_;
      } else if (vlen_ > plen_) {
        // The text is already normalised; only its blank tail collapses.
        int64_t nv = plen_ + ((plen_ > 0 && in_[plen_ - 1] == ' ') ? 0 : 1);
        if (nv < vlen_) vlen_ = nv;
      }
      if (end_ > vlen_) end_ = vlen_;
    }
    if (triggerFound()) flags_ |= s.trigger_flags;
  }

  // Without a strip flag or expression (the default) every switch is off:
  // asked one by one, they cost every call (a sub-select's too) some fifty
  // instructions.
  constexpr SqlDigestFlags kStripFlags =
      Flag::strip_select_columns | Flag::strip_select_columns_ontruncate | Flag::strip_update_columns |
      Flag::strip_update_columns_ontruncate | Flag::strip_insert_columns | Flag::strip_select_tables_always |
      Flag::strip_select_tables_ontruncate | Flag::digestStripConditions | Flag::digestStripConditionsOnTruncate |
      Flag::strip_case_always;
  if ((flags_ & kStripFlags) == 0 && s.select_re == nullptr && s.update_re == nullptr && s.insert_re == nullptr) {
    strip_select_ = strip_update_ = strip_insert_ = false;
    strip_tables_ = strip_conds_ = strip_case_ = false;
    select_expr_ = update_expr_ = insert_expr_ = false;
    any_strip_ = false;
  } else {
    setupStrip();
  }
  preserve_words_ = s.preserve_all || s.preserve_re != nullptr;
  collapse_budget_ = kCollapseBudgetPerByte * vlen_ + kCollapseBudgetBase;
  r_ = skipWs(0);
  return true;
}

void Call::setupStrip() {
  const Settings& s = *sh_.settings;
  const bool cut = truncated_;
  strip_select_ = flag(Flag::strip_select_columns) || (cut && flag(Flag::strip_select_columns_ontruncate));
  strip_update_ = flag(Flag::strip_update_columns) || (cut && flag(Flag::strip_update_columns_ontruncate));
  strip_insert_ = flag(Flag::strip_insert_columns);
  strip_tables_ = flag(Flag::strip_select_tables_always) || (cut && flag(Flag::strip_select_tables_ontruncate));
  strip_conds_ = flag(Flag::digestStripConditions) || (cut && flag(Flag::digestStripConditionsOnTruncate));
  select_expr_ = s.select_re != nullptr && !strip_select_;
  update_expr_ = s.update_re != nullptr && !strip_update_;
  insert_expr_ = s.insert_re != nullptr && !strip_insert_;
  strip_case_ = flag(Flag::strip_case_always) && !(strip_tables_ || strip_conds_ || strip_insert_ ||
                                                   strip_select_ || strip_update_ || select_expr_ ||
                                                   update_expr_ || insert_expr_);
  any_strip_ = anySwitch();
}

bool Call::triggerFound() {
  const Settings& s = *sh_.settings;
  TriggerCursor& tc = sh_.triggers;
  if (tc.next.size() != s.flag_triggers.size()) {
    tc.next.assign(s.flag_triggers.size(), -2);
    tc.from.assign(s.flag_triggers.size(), 0);
  }
  const int64_t base = in_ - sh_.origin;
  const auto* text = sh_.origin;
  for (size_t t = 0; t < s.flag_triggers.size(); ++t) {
    const std::string& trig = s.flag_triggers[t];
    const auto len = static_cast<int64_t>(trig.size());
    // First occurrence at or after base in the whole text; reuse the last
    // search when it started no later than base and found something at or
    // after it (or found nothing at all).
    if (tc.next[t] == -2 || tc.from[t] > base || (tc.next[t] >= 0 && tc.next[t] < base)) {
      tc.from[t] = base;
      tc.next[t] = -1;
      if (sh_.text_end - base >= len) {
        const void* f = memmem(text + base, static_cast<size_t>(sh_.text_end - base), trig.data(), trig.size());
        if (f != nullptr) tc.next[t] = static_cast<const uint8_t*>(f) - text;
        sh_.work.bytes_searched += (f != nullptr ? tc.next[t] + len : sh_.text_end) - base;
      }
    }
    if (tc.next[t] >= 0 && tc.next[t] + len <= base + plen_) return true;
    // A match ending in the one virtual blank after the physical text.
    if (vlen_ > plen_ && trig.back() == ' ' && plen_ >= len - 1 &&
        std::memcmp(in_ + plen_ - (len - 1), trig.data(), static_cast<size_t>(len - 1)) == 0) {
      return true;
    }
  }
  return false;
}

namespace {

// What the loop looks at first for each byte; the rules for that byte then run
// in their priority order inside its case.
enum Action : uint8_t {
  kOther,   // copied, some with a rule of their own after the copy
  kSpace,   // one blank for a run
  kSlash,   // a /* comment, else copied
  kStar,    // a */ kept, else copied
  kDash,    // a -- comment, a number, else copied
  kHash,    // a # comment with mysql, else copied
  kPrefix,  // x X b B: a prefixed string, else a word
  kE,       // e E: an escape string with pgsql, else a word
  kN,       // N n: a national string with mysql, else a word
  kLetter,  // a word
  kDigit,   // a number, else a word
  kPlus,    // a number, else copied
  kDot,     // a number, a qualifier dot, else copied
  kQuote,   // a string
  kDquote,  // a string with mysql, a quoted name with ansi_quotes, else copied
  kBack,    // a quoted name with mysql, else copied
  kBracket, // a quoted name with mssql, else copied (then the array rule)
  kDollar,  // a dollar quote with pgsql, else copied
  kUnder,   // a character-set introducer with mysql, else copied
  kSemi,    // the end of a statement
};

constexpr std::array<uint8_t, 256> makeActions() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    uint8_t a = kOther;
    if (c <= 0x20 || c == 0xA0) {
      a = kSpace;
    } else if (c == 'x' || c == 'X' || c == 'b' || c == 'B') {
      a = kPrefix;
    } else if (c == 'e' || c == 'E') {
      a = kE;
    } else if (c == 'N' || c == 'n') {
      a = kN;
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      a = kLetter;
    } else if (c >= '0' && c <= '9') {
      a = kDigit;
    } else {
      switch (c) {
        case '/': a = kSlash; break;
        case '*': a = kStar; break;
        case '-': a = kDash; break;
        case '#': a = kHash; break;
        case '+': a = kPlus; break;
        case '.': a = kDot; break;
        case '\'': a = kQuote; break;
        case '"': a = kDquote; break;
        case '`': a = kBack; break;
        case '[': a = kBracket; break;
        case '$': a = kDollar; break;
        case '_': a = kUnder; break;
        case ';': a = kSemi; break;
        default: break;
      }
    }
    t[c] = a;
  }
  return t;
}

constexpr std::array<uint8_t, 256> kActions = makeActions();

// The bytes a word copies as they come, lower-cased: a-z and "$" to
// themselves, A-Z to a-z; kWordUnder and kWordDigit for the bytes with a rule
// of their own ("_" and the digits); 0 for the bytes that end the word. One
// table load and one test per plain byte, where a dispatch on the byte's kind
// would cost a jump, and the same load tells the other bytes apart.
constexpr uint8_t kWordUnder = 1;  // "_"
constexpr uint8_t kWordDigit = 2;  // 0-9
constexpr std::array<uint8_t, 256> makeWordLower() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if ((c >= 'a' && c <= 'z') || c == '$') t[c] = static_cast<uint8_t>(c);
    if (c >= 'A' && c <= 'Z') t[c] = static_cast<uint8_t>(c + 32);
    if (c == '_') t[c] = kWordUnder;
    if (c >= '0' && c <= '9') t[c] = kWordDigit;
  }
  return t;
}

constexpr std::array<uint8_t, 256> kWordLower = makeWordLower();

// The last bytes of a digest after which a word may need one of wordEnd's
// rules: "(select", "null", "true" and "false". One test of this table for
// every word, where a test per byte would be a branch each, mispredicted
// whenever a word ends in one of them.
constexpr std::array<bool, 256> makeWordEndCheck() {
  std::array<bool, 256> t{};
  t['t'] = t['l'] = t['e'] = true;
  return t;
}

constexpr std::array<bool, 256> kWordEndCheck = makeWordEndCheck();

// plainStretchAhead's three tests of a byte (a start byte, a letter, a blank)
// in one table: a load each instead of a chain of compares.
constexpr uint8_t kAheadStart = 1, kAheadLetter = 2, kAheadBlank = 4;
constexpr std::array<uint8_t, 256> makeAhead() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if (c == ' ' || c == ',' || c == '.' || c == '\n') t[c] |= kAheadStart;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) t[c] |= kAheadLetter;
    if (c == ' ') t[c] |= kAheadBlank;
  }
  return t;
}
constexpr std::array<uint8_t, 256> kAhead = makeAhead();

// The last digest bytes after which a word may be read by a block reader with
// the stretch after it. The byte loop reads the word the same way unless the
// digest before it takes part in one of its rules: a word byte ("$" too) or
// "?" (a digit run masked with the hex digits and "?" before it, "null",
// "true" and "false" joined with the bytes before), and "(" before "select"
// (a sub-select; wordBlockMayStart).
constexpr std::array<bool, 256> makeWordBlockAfter() {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                      c == '$';
    t[c] = !word && c != '?' && c != '(';
  }
  return t;
}
constexpr std::array<bool, 256> kWordBlockAfter = makeWordBlockAfter();

// Whether the word at `in` (its first byte) may be read by a block reader
// after the digest's last byte `prev`. After "(", words that cannot be
// "select" ("sum(o.total)", "(o.user_id") may: the test is only of their
// first byte.
inline bool wordBlockMayStart(uint8_t prev, const uint8_t* in) {
  return kWordBlockAfter[prev] || (prev == '(' && (in[0] | 0x20) != 's');
}

// Whether a plain stretch may start at t (three readable bytes): a blank, a
// comma or a dot, then a letter, perhaps after one blank. Operators,
// parentheses, numbers and literals mostly follow a word instead, and the
// block reader would classify its 32 bytes only to take none of them.
inline bool plainStretchAhead(const uint8_t* t) {
  if (!(kAhead[t[0]] & kAheadStart)) return false;
  const uint8_t b = kAhead[t[1]];
  return (b & kAheadLetter) || ((b & kAheadBlank) && (kAhead[t[2]] & kAheadLetter));
}

}  // namespace

// The start of a word that the preserve settings keep as it is (lower-cased,
// digits kept); out of line, as it is off unless configured.
void Call::keepVerbatim() {
  const Settings& s = *sh_.settings;
  int64_t keep = 0;
  if (s.preserve_all) {
    while (r_ + keep < plen_ && (IsWord(in_[r_ + keep]) || (keep > 0 && in_[r_ + keep] == '$'))) ++keep;
  } else if (s.preserve_re != nullptr) {
    keep = static_cast<int64_t>(matchAtStart(
        *s.preserve_re, std::string_view(reinterpret_cast<const char*>(in_ + r_), static_cast<size_t>(plen_ - r_))));
  }
  for (int64_t i = 0; i < keep; ++i) put(ToLower(in_[r_ + i]));
  r_ += keep;
}

namespace {

// The bytes of the word at *rp, lower-cased and with its digit runs masked,
// written at *wp; read to the word's end even past the scan end. The positions
// live in locals of the callers: writes through the byte buffer could
// otherwise alias the members and force a reload per byte. Always inlined: as
// a call (GCC's choice for a body this size) it costs more than most words.
[[gnu::always_inline]] inline void readWordBytes(const uint8_t* in, uint8_t* out, int64_t plen, bool spare_hex,
                                                 int64_t* rp, int64_t* wp) {
  int64_t r = *rp;
  int64_t w = *wp;
  // A hex letter right after an input "_" may start a masked run; that is
  // tested where the "_" is seen (and here, for a "_" before the word).
  auto hexRun = [&](int64_t at) {
    return !spare_hex && at < plen && Is(in[at], kHexLetter) && hexLookahead(in + at, plen - at);
  };
  if (r > 0 && in[r - 1] == '_' && hexRun(r)) r += maskDigitRun(in + r, plen - r, out, &w, spare_hex);
  while (r < plen) {
    const uint8_t lower = kWordLower[in[r]];
    if (lower > kWordDigit) {
      out[w++] = lower;
      ++r;
    } else if (lower == kWordUnder) {
      out[w++] = '_';
      ++r;
      if (hexRun(r)) r += maskDigitRun(in + r, plen - r, out, &w, spare_hex);
    } else if (lower == kWordDigit) {
      r += maskDigitRun(in + r, plen - r, out, &w, spare_hex);
    } else {
      break;
    }
  }
  *rp = r;
  *wp = w;
}

}  // namespace

// Most words end in none of wordEnd's cases: these few tests keep its rules
// out of the common path. Each of those cases needs one of: a digest ending in
// "null", "true" or "false", a word of 17 bytes, one of 6 ending in "t" right
// after a "(" ("(select"), a word past the scan end, or a strip machine.
inline bool Call::plainWordEnd(int64_t word_w, int64_t w) const {
  const int64_t len = w - word_w;
  if (len == 17 || w > end_ || any_strip_) return false;
  const uint8_t last = w > 0 ? out_[w - 1] : 0;
  if (!kWordEndCheck[last]) return true;
  if (last == 't') return len != 6 || word_w == 0 || out_[word_w - 1] != '(';
  if (last == 'l') return !(w >= 6 && std::memcmp(out_ + w - 4, "null", 4) == 0);
  if (last == 'e') {
    return !((w >= 6 && std::memcmp(out_ + w - 4, "true", 4) == 0) ||
             (w >= 7 && std::memcmp(out_ + w - 5, "false", 5) == 0));
  }
  return true;
}

void Call::word() {
  const int64_t word_w = w_;
  const int64_t word_r = r_;

  // Words kept verbatim (lower-cased, digits kept); off unless configured.
  if (preserve_words_) keepVerbatim();

  int64_t r = r_;
  int64_t w = w_;
  readWordBytes(in_, out_, plen_, flag(Flag::spare_hex), &r, &w);
  r_ = r;
  w_ = w;
  if (!plainWordEnd(word_w, w)) wordEnd(word_w, word_r);
}

void Call::wordRun(int64_t* steps) {
  if (preserve_words_ || in_code_comment_) {
    word();
    return;
  }
  // The strip machines watch every word, which the block readers do not.
  if (any_strip_ || !sh_.settings->plain_runs) {
    wordRunWith<BlockReader::kNone>(steps);
#if defined(__x86_64__)
  } else if (kWideBlocks && !sh_.settings->plain_runs_baseline) {
    wordRunWide(steps);
#endif
  } else {
    wordRunWith<BlockReader::kBaseline>(steps);
  }
}

template <Call::BlockReader kReader>
void Call::wordRunWith(int64_t* steps) {
#include "core/digest/word_run.inc"
}

#if defined(__x86_64__)
// The word runs with the AVX2 block reader inlined, the whole loop built for
// AVX2 (run only where kWideBlocks): a call per block would cost its saved
// registers, its constants and its result through memory, a fifth of the
// block's own work.
RR_WIDE_TARGET void Call::wordRunWide(int64_t* steps) {
  constexpr BlockReader kReader = BlockReader::kWide;
#include "core/digest/word_run.inc"
}
#endif

bool Call::wordEnd(int64_t word_w, int64_t word_r) {
  bool plain = true;  // only a null or boolean value rewritten (or nothing)
  // Null and boolean values. The last byte is tested first: reading the
  // bytes just written as one word would stall on the store per byte.
  const uint8_t lastb = w_ > 0 ? out_[w_ - 1] : 0;
  if (lastb == 'l' && w_ >= 6 && endsWith("null", 4) && !(w_ >= 9 && endsWith("is null", 7)) &&
      !(w_ >= 13 && endsWith("is not null", 11))) {
    if (flag(Flag::digestAllNulls) || endsWith("=null", 5) || endsWith("= null", 6)) {
      w_ -= 4;
      put('?');
    }
  } else if (lastb == 'e' && w_ >= 6 && endsWith("true", 4)) {
    w_ -= 4;
    put('?');
  } else if (lastb == 'e' && w_ >= 7 && endsWith("false", 5)) {
    w_ -= 5;
    put('?');
  }

  // START_REPLICATION's position is a value; a slot name is not.
  if (w_ - word_w == 17 && flag(Flag::pgsql) && std::memcmp(out_ + word_w, "start_replication", 17) == 0 &&
      r_ < end_) {
    const int64_t p = r_ + skipWs(r_);
    int64_t run = 0;
    while (p + run < plen_ && !IsSpace(in_[p + run])) ++run;
    const bool slot = run == 4 && ToLower(in_[p]) == 's' && ToLower(in_[p + 1]) == 'l' &&
                      ToLower(in_[p + 2]) == 'o' && ToLower(in_[p + 3]) == 't';
    if (run > 0 && !slot) {
      // " ?" replaces at least two bytes unless the position follows the word
      // with no blank and is one byte long; then "?" alone keeps the write
      // behind the read.
      if (w_ + 2 <= p + run) put(' ');
      put('?');
      r_ = p + run;
      plain = false;
    }
  }

  // A word that ends past the scan end is taken back with its separator.
  if (w_ > end_) {
    while (w_ > 1 && (IsLower(out_[w_ - 1]) || out_[w_ - 1] == '_' || out_[w_ - 1] == '?')) --w_;
    if (w_ > 1) --w_;
    return false;
  }

  // "(select" starts a sub-select.
  if (w_ - word_w == 6 && out_[w_ - 1] == 't' && endsWith("(select", 7)) {
    subselect(word_w, word_r);
    return false;
  }

  // The strip machines watch every word.
  if (!in_code_comment_ && stripping()) {
    stripWord(word_w < w_ ? word_w : w_, w_, nest_);
    return false;
  }
  return plain;
}

Call::Exit Call::loop() {
  const bool mysql = flag(Flag::mysql);
  const bool pgsql = flag(Flag::pgsql);
  const bool mssql = flag(Flag::mssql);
  const bool ansi = flag(Flag::ansi_quotes);
  struct Count {  // loop steps, bounded by bytes read; added once per loop
    Shared& sh;
    int64_t steps = 0;
    ~Count() { sh.work.loop_steps += steps; }
  } count{sh_};
  // Whether the byte at the read position is the last one scanned; asked by
  // the few rules that look one byte ahead, before they move the position.
  auto last = [this] { return r_ == end_ - 1; };
  while (r_ < end_) {
    assert(w_ <= r_);  // the digest is only ever written over bytes already read
    ++count.steps;
    const uint8_t c = at(r_);
    switch (kActions[c]) {
      case kSpace:
        if (w_ > 0 && out_[w_ - 1] != ' ') put(' ');
        // Most blanks are single: one test instead of the run scan.
        if (r_ + 1 < plen_ && !IsSpace(in_[r_ + 1])) {
          ++r_;
        } else {
          r_ += skipWs(r_);
        }
        // Most blanks are followed by a plain word: read it here, as the next
        // step would, without a second dispatch.
        if (r_ < end_ && kActions[at(r_)] == kLetter) {
          ++count.steps;
          wordRun(&count.steps);
        }
        continue;
      case kLetter:
        wordRun(&count.steps);
        continue;
      case kPrefix:  // x'..', b'..'
        if (!last() && at(r_ + 1) == '\'') {
          prefixedString();
          continue;
        }
        wordRun(&count.steps);
        continue;
      case kE:  // e'..' in PostgreSQL
        if (pgsql && !last() && at(r_ + 1) == '\'') {
          prefixedString();
          continue;
        }
        wordRun(&count.steps);
        continue;
      case kN:  // N'..' in MySQL
        if (mysql && mysqlLiteral(c, last())) continue;
        wordRun(&count.steps);
        continue;
      case kDigit:
        if (number(c)) continue;
        wordRun(&count.steps);
        continue;
      case kSlash:
        if (!last() && at(r_ + 1) == '*') {
          slashStar();
          continue;
        }
        break;
      case kStar:
        if (!last() && at(r_ + 1) == '/') {
          put('*');
          put('/');
          r_ += 2;
          in_code_comment_ = false;
          continue;
        }
        break;
      case kDash:
        if (!last() && at(r_ + 1) == '-') {
          if (r_ + 2 == end_) {
            r_ = end_;
            continue;
          }
          if (mssql || IsSpace(at(r_ + 2))) {
            lineComment(r_ + 2);
            continue;
          }
        }
        if (number(c)) continue;
        break;
      case kHash:
        if (mysql) {
          lineComment(r_ + 1);
          continue;
        }
        break;
      case kPlus:
        if (number(c)) continue;
        break;
      case kDot:
        // Most dots qualify a name ("t.col"); only a digit after one can make
        // a number, so the number scan is not tried for the others.
        if (r_ + 1 < plen_ && IsDigit(in_[r_ + 1]) && number(c)) continue;
        if (!in_code_comment_) {
          if (w_ > 0 && out_[w_ - 1] == ' ') {
            out_[w_ - 1] = '.';
          } else {
            put('.');
          }
          r_ += 1;
          r_ += skipWs(r_);
          // The qualified name, read here as after a blank.
          if (r_ < end_ && kActions[at(r_)] == kLetter) {
            ++count.steps;
            wordRun(&count.steps);
          }
          continue;
        }
        break;
      case kQuote:
        if (mysql) {
          if (mysqlLiteral(c, last())) continue;
        } else {
          singleQuote();
          continue;
        }
        break;
      case kDquote:
        if (mysql && !ansi && mysqlLiteral(c, last())) continue;
        if (ansi) {
          quotedName();
          continue;
        }
        break;
      case kBack:
        if (mysql) {
          quotedName();
          continue;
        }
        break;
      case kBracket:
        if (mssql) {
          quotedName();
          continue;
        }
        break;
      case kDollar:
        // Not after a byte of a non-ASCII name ("café$"): PostgreSQL reads
        // that "$" as part of the name, which the word rule stopped short of,
        // and taken for a dollar quote it would pass the rest of the
        // statement over, giving every statement that starts alike one id.
        if (pgsql && (last() || !IsDigit(at(r_ + 1))) && !(r_ > 0 && in_[r_ - 1] >= 0x80)) {
          dollarQuote();
          continue;
        }
        break;
      case kUnder:
        if (mysql && mysqlLiteral(c, last())) continue;
        break;
      case kSemi: {
        Exit e = semicolon();
        if (e != Exit::kEnd) return e;
        continue;
      }
      default:
        break;
    }
    // Everything else is copied, then some bytes have their own rule.
    put(c);
    r_ += 1;
    switch (c) {
      case '[':
        if (pgsql) arrayRule();
        break;
      case '!':
      case ':':
        if (r_ < end_ && at(r_) == '=') operatorRule(c);
        break;
      case '(':
        if (openParen()) return Exit::kStop;
        break;
      case ')':
        if (closeParen()) return Exit::kClosed;
        break;
      case '<':
      case '=':
      case '>':
        operatorRule(c);
        break;
      default:
        break;
    }
  }
  return Exit::kEnd;
}

void Call::prefixedString() {
  r_ += 1;
  r_ += skipStringLiteral(r_, '\'', 0, false);
  put('?');
}

void Call::quotedName() {
  NameCopy nc = copyObjectName(r_, /*capture=*/true);
  r_ = nc.read_after;
  w_ += nc.written;
}

void Call::slashStar() {
  if (r_ + 2 == end_) {
    r_ = end_;
    return;
  }
  // A versioned code comment keeps its code: "/*!50001 SQL_NO_CACHE */".
  if (flag(Flag::mysql) && at(r_ + 2) == '!' && vlen_ - (r_ + 2) >= 10 && IsSpace(at(r_ + 8))) {
    int64_t version = 0;
    bool digits = true;
    for (int64_t i = r_ + 3; i < r_ + 8; ++i) {
      uint8_t d = at(i);
      if (!IsDigit(d)) {
        digits = false;
        break;
      }
      version = version * 10 + (d - '0');
    }
    if (digits && version >= 10000 && version <= 89999) {
      put('/');
      put('*');
      put('!');
      r_ += 3;
      in_code_comment_ = true;
      return;
    }
  }
  CommentScan cs = skipDashStarComment(r_);
  r_ += cs.consumed;
  if (cs.space_after && w_ > 0 && out_[w_ - 1] != ' ') put(' ');
}

void Call::lineComment(int64_t from) {
  const void* f = from < plen_ ? std::memchr(in_ + from, '\n', static_cast<size_t>(plen_ - from)) : nullptr;
  if (f == nullptr) {
    r_ = end_;
    return;
  }
  int64_t lf = static_cast<const uint8_t*>(f) - in_;
  r_ = lf + skipWs(lf);
}

void Call::singleQuote() {
  // The operand of ESCAPE is read without escapes, so ESCAPE '\' stays whole.
  if (flag(Flag::pgsql) && endsWith("escape ", 7) && r_ < vlen_ - 1) {
    const void* f = r_ + 1 < plen_ ? std::memchr(in_ + r_ + 1, '\'', static_cast<size_t>(plen_ - r_ - 1)) : nullptr;
    r_ = f != nullptr ? (static_cast<const uint8_t*>(f) - in_) + 1 : end_;
  } else {
    r_ += skipStringLiteral(r_, '\'', 0, flag(Flag::pgsql));
  }
  put('?');
}

bool Call::mysqlLiteral(uint8_t c, bool last) {
  const bool ansi = flag(Flag::ansi_quotes);
  const uint8_t single_alt = ansi ? 0 : '"';
  if (c == '\'') {
    r_ += skipStringLiteral(r_, '\'', single_alt, false);
  } else if (c == '"' && !ansi) {
    r_ += skipStringLiteral(r_, '"', '\'', false);
  } else if ((c == 'N' || c == 'n') && !last && at(r_ + 1) == '\'') {
    r_ += 1;
    r_ += skipStringLiteral(r_, '\'', single_alt, false);
  } else if (c == '_' && end_ - (r_ + 1) >= 2) {
    // A character-set introducer: _utf8'text'.
    int64_t p = r_ + 1;
    while (p < end_ && Is(at(p), kAlnum)) ++p;
    if (p == r_ + 1) return false;
    while (p < end_ && IsSpace(at(p))) ++p;
    if (p >= end_) return false;
    const uint8_t q = at(p);
    if (q == '\'') {
      r_ = p + skipStringLiteral(p, '\'', single_alt, false);
    } else if (q == '"' && !ansi) {
      r_ = p + skipStringLiteral(p, '"', '\'', false);
    } else {
      return false;
    }
  } else {
    return false;
  }
  put('?');
  return true;
}

void Call::dollarQuote() {
  r_ = dollarQuoteEnd(r_);
  put('?');
}

int64_t Call::dollarQuoteEnd(int64_t r) const {
  const void* f = r + 1 < plen_ ? std::memchr(in_ + r + 1, '$', static_cast<size_t>(plen_ - r - 1)) : nullptr;
  if (f == nullptr) return end_;
  const int64_t close = static_cast<const uint8_t*>(f) - in_;
  const int64_t tag_len = close - r + 1;
  const int64_t from = close + 1;
  const void* g = from < plen_ ? memmem(in_ + from, static_cast<size_t>(plen_ - from), in_ + r,
                                        static_cast<size_t>(tag_len))
                               : nullptr;
  return g != nullptr ? (static_cast<const uint8_t*>(g) - in_) + tag_len : end_;
}

bool Call::number(uint8_t c) {
  // Only a leading "." asks what the digest ends with.
  const bool after_value = c == '.' && w_ > 0 && (out_[w_ - 1] == '?' || IsWord(out_[w_ - 1]));
  const int64_t n = skipNumberLiteral(in_ + r_, plen_ - r_, after_value);
  if (n == 0) return false;
  if (c == '+' || c == '-') {
    // A sign right after a value or a name is an operator: n+1 gives n+?.
    // So is one after a closing parenthesis or bracket, a quoted name or a
    // name's non-ASCII byte (also across a blank, as no keyword ends so):
    // taken into the number there, length(x)+1 and length(x)-1 would share
    // one id, and "n"+1 and "n"+-1 would not.
    const uint8_t l = w_ > 0 ? out_[w_ - 1] : 0;
    const auto operand_end = [](uint8_t b) { return b == '?' || b == ')' || b == ']' || b == '"' || b >= 0x80; };
    if (w_ > 0 && (l == '_' || IsLower(l) || operand_end(l) || (l == ' ' && w_ >= 2 && operand_end(out_[w_ - 2])))) {
      put(c);
    }
  }
  if (flag(Flag::digestParameterPlaceholders) && w_ > 0 && out_[w_ - 1] == '$') --w_;
  if (w_ < end_) put('?');
  r_ += n;
  return true;
}

void Call::operatorRule(uint8_t c) {
  if (w_ >= 2 && out_[w_ - 2] == ' ') {
    out_[w_ - 2] = c;
    --w_;
  }
  r_ += skipWs(r_);
}

bool Call::openParen() {
  if (insertParenHook()) return true;
  // A list is only asked for after the words that open one ("in",
  // "value", "values", "field"), whose last letter is before the "(" or
  // its one blank: for most parentheses ("count(", "sum(", "(select") the
  // two calls that would each find no such word are not made.
  int64_t k = w_ - 2;
  if (k >= 0 && out_[k] == ' ') --k;
  const uint8_t last = k >= 0 ? out_[k] : 0;
  if (last == 'n' || last == 'e' || last == 's' || last == 'd') {
    if (inList()) return false;
    if (valuesList()) return false;
  }
  group_starts_.push(w_);
  r_ += skipWs(r_);
  ++nest_;
  return false;
}

bool Call::closeParen() {
  if (w_ >= 2 && out_[w_ - 2] == ' ') {
    out_[w_ - 2] = ')';
    --w_;
  }
  if (inner_ && nest_ == 0) {
    --w_;
    return true;
  }
  --nest_;
  groupClosed();
  return false;
}

void Call::trimEnd() {
  while (w_ > 0 && (out_[w_ - 1] == ' ' || out_[w_ - 1] == ';')) --w_;
}

void Call::applyStopwords() {
  const Settings& s = *sh_.settings;
  if (s.stopwords.empty()) return;
  const std::string_view d(reinterpret_cast<const char*>(out_), static_cast<size_t>(w_));
  sh_.work.bytes_searched += w_ * static_cast<int64_t>(s.stopwords.size());
  int64_t cut = w_;
  for (const std::string& sw : s.stopwords) {
    size_t pos = d.find(sw);
    if (pos != std::string_view::npos && static_cast<int64_t>(pos) < cut) {
      cut = static_cast<int64_t>(pos + sw.size());
    }
  }
  w_ = cut;
}

void Call::finish() {
  if (!tables_done_) tablesRewrite();
  statementEnd(end_);
  trimEnd();
  if (inner_) {
    consumed_ = r_;
    return;
  }
  if (top_) verb_ = VerbOf(std::string_view(reinterpret_cast<const char*>(out_), static_cast<size_t>(w_)));
  applyStopwords();
  consumed_ = end_;
}

void Call::earlyStop() {
  stop_ = true;
  closed_ = false;
  truncated_ = false;
  consumed_ = end_;
  if (top_) verb_ = VerbOf(std::string_view(reinterpret_cast<const char*>(out_), static_cast<size_t>(w_)));
}

}  // namespace core::digest::internal
