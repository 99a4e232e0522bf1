// call.h: one call of the normalisation loop (the top-level statement, a
// sub-select, or a statement after ";"), its state and its rules. Internal to
// the digester; the rules are split over loop.cc (per-byte rules and words),
// lists.cc (lists, sub-selects, repeat collapse), strip.cc (column, condition,
// CASE and table stripping), chain.cc (";" chains) and literals.cc (literal,
// comment and quoted-name scanners).
//
// Buffer model. A call reads its text through `in_` and writes its digest
// through `out_`. For the top level both are the caller's buffer and the digest
// overwrites bytes already read. The statements after a ";" are digested
// straight after the digest written so far without moving the rest of the text
// down first, so their `out_` may lie some bytes before their `in_`; the text
// they see is then their physical bytes [0, plen_) followed by (vlen_ - plen_)
// virtual blanks, which is exactly what they would see had the rest been moved
// and the freed bytes blanked. Invariants: out_ <= in_, and out_ + vlen_ never
// passes the caller's buffer, so a write at a position below the read position
// never clobbers unread input and never leaves the buffer.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/digest/chars.h"
#include "core/digest/digest.h"
#include "core/digest/flags.h"
#include "core/digest/scanners.h"
#include "core/digest/settings_internal.h"

namespace core::digest::internal {

// Nested sub-selects deeper than this are not digested: the rest of the text
// becomes one "?" and the digest is marked truncated. Each level is one nested
// call on the stack, and a text from the monitored server must not be able to
// exhaust it.
inline constexpr int kMaxSubselectDepth = 64;

// The repeat collapse tries every earlier group end until a call has spent
// kCollapseBudgetPerByte tries per byte of its text (plus kCollapseBudgetBase);
// after that only the kCollapseWindow nearest ends.
inline constexpr int64_t kCollapseBudgetPerByte = 8;
inline constexpr int64_t kCollapseBudgetBase = 65536;
inline constexpr int64_t kCollapseWindow = 16;

// A failed test of the insert column-strip expression reads the whole working
// buffer to the scan end, and the test is repeated at every "(" of an INSERT
// and for every INSERT of a ";" chain (whose scan end is that of the text): a
// text of many parentheses or many INSERTs would cost quadratic time. Failed
// tests may read kInsertMatchBudgetPerByte bytes per byte of the text (plus
// kInsertMatchBudgetBase), far beyond what real statements spend; past that
// the expression counts as not matching for the rest of the text.
inline constexpr int64_t kInsertMatchBudgetPerByte = 32;
inline constexpr int64_t kInsertMatchBudgetBase = int64_t{16} << 20;

// Positions recorded by the repeat collapse: a few inline, more on the heap.
class PositionList {
 public:
  int64_t size() const { return size_; }
  int64_t operator[](int64_t i) const { return i < kInline ? inline_[i] : heap_[i - kInline]; }
  // The inline part is the common case and costs a store: only the heap
  // part is out of line, so that callers inline the rest instead of calling
  // a function whose vector code they do not need.
  void push(int64_t v) {
    if (size_ < kInline) {
      inline_[size_++] = v;
    } else {
      pushHeap(v);
    }
  }
  void truncate(int64_t n) {
    if (n < size_) size_ = n;
  }
  int64_t back() const { return (*this)[size_ - 1]; }

 private:
  [[gnu::noinline]] void pushHeap(int64_t v) {
    heap_.resize(static_cast<size_t>(size_ - kInline));
    heap_.push_back(v);
    ++size_;
  }

  static constexpr int64_t kInline = 16;
  int64_t inline_[kInline];
  int64_t size_ = 0;
  std::vector<int64_t> heap_;
};

// Where the next occurrence of each flag trigger lies, shared by all calls of
// one Digest. Calls start in text order, so each search resumes where the last
// one left off and the whole digest searches the text once per trigger.
struct TriggerCursor {
  std::vector<int64_t> next;  // absolute offset of the next occurrence, -2 unknown, -1 none
  std::vector<int64_t> from;  // where that search started
};

// What one Digest did, for tests that bound the work on hostile texts: the
// quadratic shapes (moving the rest of the text per statement, re-searching it
// per call, one nested call per statement) show up here, not in wall time.
struct WorkStats {
  int64_t loop_steps = 0;     // iterations of the per-byte loops
  int64_t bytes_moved = 0;    // bytes moved inside the buffer
  int64_t bytes_searched = 0; // bytes given to trigger and stop-word searches
  int64_t collapse_steps = 0; // group ends tried by the repeat collapse
  int64_t insert_match_bytes = 0;  // bytes read by failed insert-expression tests
  int64_t calls = 0;          // calls of the normalisation loop
  int max_depth = 0;          // deepest sub-select nesting reached
};

// State shared by every call of one Digest.
struct Shared {
  const Settings* settings = nullptr;
  uint8_t d1 = '=', d2 = ' ';
  std::vector<Tag>* tags = nullptr;
  std::string* comments = nullptr;
  const uint8_t* origin = nullptr;  // start of the caller's buffer
  int64_t text_end = 0;             // end of the (normalised) top-level text, from origin
  TriggerCursor triggers;
  int64_t insert_match_budget = 0;  // bytes failed insert-expression tests may still read
  WorkStats work;
};

// Digest with the work it took (tests only).
void digestWithStats(char* query, size_t len, SqlDigestFlags flags, DigestResult* out, WorkStats* work);

class Call {
 public:
  // `normalized`: the physical text already went through the trigger
  // normalisation (every call below the top level).
  Call(Shared& sh, uint8_t* out, uint8_t* in, int64_t plen, int64_t vlen, SqlDigestFlags flags,
       bool inner, int depth, bool top, bool normalized)
      : sh_(sh), out_(out), in_(in), plen_(plen < 0 ? 0 : plen), vlen_(vlen), flags_(flags),
        depth_(depth), inner_(inner), top_(top), normalized_(normalized) {
    ++sh_.work.calls;
    if (depth > sh_.work.max_depth) sh_.work.max_depth = depth;
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  // Digests the call's text: set-up, loop, any ";" chain, end of text.
  void run();

  int64_t length() const { return w_; }
  int64_t consumed() const { return consumed_; }
  bool closed() const { return closed_; }
  bool stopped() const { return stop_; }
  bool truncated() const { return truncated_; }
  // A view into the digest (the caller's buffer, which nothing writes once the
  // top-level call has finished).
  std::string_view verb() const { return verb_; }

 private:
  enum class Exit { kEnd, kClosed, kStop, kChain, kChainTruncate };
  enum class OpenList { kNone, kSelect, kUpdate };

  // ---- frame access (call.h) ----
  // The byte at position i of the text (a virtual blank past the physical part).
  uint8_t at(int64_t i) const { return i < plen_ ? in_[i] : ' '; }
  bool endsWith(const char* s, int64_t n) const {
    return w_ >= n && std::memcmp(out_ + w_ - n, s, static_cast<size_t>(n)) == 0;
  }
  void put(uint8_t c) { out_[w_++] = c; }
  // White-space bytes from i on, the virtual tail included.
  int64_t skipWs(int64_t i) const {
    int64_t j = i;
    while (j < plen_ && IsSpace(in_[j])) ++j;
    if (j >= plen_ && j < vlen_) j = vlen_;
    return j - i;
  }
  // The byte the in-place buffer holds at an already-read position i: digest
  // bytes below w_, the text above.
  uint8_t readBack(int64_t i) const { return i < w_ ? out_[i] : at(i); }
  bool flag(SqlDigestFlags f) const { return (flags_ & f) != 0; }

  // ---- set-up and end (loop.cc) ----
  bool setup();
  void setupStrip();  // the strip switches, when some flag or expression may set one
  bool triggerFound();
  Exit loop();
  void finish();
  void trimEnd();
  void earlyStop();
  void applyStopwords();

  // ---- per-byte rules and words (loop.cc) ----
  void slashStar();
  void lineComment(int64_t from);
  void singleQuote();
  bool mysqlLiteral(uint8_t c, bool last);
  void dollarQuote();
  // Where the dollar-quoted literal that opens at r ends (the scan end when
  // it is not closed).
  int64_t dollarQuoteEnd(int64_t r) const;
  bool number(uint8_t c);  // false: no numeric literal here
  void prefixedString();
  void quotedName();
  void word();
  // A word and, while plain separators (blanks, commas, qualifier dots) and
  // words follow, those too: the commonest run of loop steps, with the
  // positions in locals. Adds the steps after the first to *steps.
  void wordRun(int64_t* steps);
  // wordRun's loop with the block reader for plain stretches (plain_run.h)
  // it was built with; the AVX2 one is built for AVX2 as a whole (loop.cc).
  enum class BlockReader { kNone, kBaseline, kWide };
  template <BlockReader kReader>
  void wordRunWith(int64_t* steps);
  void wordRunWide(int64_t* steps);
  bool plainWordEnd(int64_t word_w, int64_t w) const;
  // The rules for the rarer word ends; false when one of them did more than
  // rewrite a null or boolean value (the caller then goes back to the loop).
  bool wordEnd(int64_t word_w, int64_t word_r);
  void keepVerbatim();  // the verbatim start of a word (preserve settings)
  void operatorRule(uint8_t c);
  bool openParen();   // true: the call ends (insert stop)
  bool closeParen();  // true: this ")" ends the sub-select call

  // ---- literals, comments, quoted names (literals.cc) ----
  int64_t skipStringLiteral(int64_t r, uint8_t quote, uint8_t alt, bool doubled) const {
    // Most literals hold no backslash and are followed, after any blanks, by
    // neither a quote (a doubled quote, or an adjacent literal: possibly alt)
    // nor the end of the text: such a literal ends at its first quote, which
    // the general scan would find too, only at more cost.
    const int64_t pn = plen_ - r;  // quotes only occur in the physical part
    if (pn > 1) {
      const int64_t i = 1 + findQuoteOrBackslash(in_ + r + 1, pn - 1, quote);
      if (i + 1 < pn && in_[r + i] == quote) {
        int64_t j = i + 1;
        while (j < pn && IsSpace(in_[r + j])) ++j;
        // Blanks to the end of the text: the general scan ends the literal
        // there too.
        if (j == pn) return i + 1;
        const uint8_t next = in_[r + j];
        if (next != quote && (alt == 0 || next != alt)) return i + 1;
      }
    }
    return skipStringLiteralFull(r, quote, alt, doubled);
  }
  int64_t skipStringLiteralFull(int64_t r, uint8_t quote, uint8_t alt, bool doubled) const;
  struct CommentScan {
    int64_t consumed;
    bool space_after;
  };
  CommentScan skipDashStarComment(int64_t r);
  void collectComment(int64_t from, int64_t to);
  void readTags(int64_t from, int64_t to);
  struct NameCopy {
    int64_t read_after;
    int64_t written;
  };
  NameCopy copyObjectName(int64_t r, bool capture);

  // ---- lists, sub-selects, repeat collapse (lists.cc) ----
  bool inList();  // true: the list rule applied
  int64_t plainElements(int64_t r, bool* first) const;
  bool valuesList();
  void arrayRule();
  void subselect(int64_t word_w, int64_t word_r);
  void groupClosed();

  // ---- ";" (chain.cc) ----
  Exit semicolon();
  void runChain();
  void runTruncateChain();

  // ---- strip machines (strip.cc) ----
  // Whether any machine still watches words. The switches are only ever
  // cleared after setup, so when none was on at setup (the common case, asked
  // at every word) none is on now.
  bool stripping() const { return any_strip_ && anySwitch(); }
  bool anySwitch() const {
    return strip_tables_ || strip_conds_ || strip_case_ || strip_select_ || select_expr_ || strip_update_ ||
           update_expr_ || strip_insert_ || insert_expr_;
  }
  void stripWord(int64_t s, int64_t e, int64_t d);
  // The three rules below are asked at every "(" and at the end of every call
  // and statement, and mostly have nothing to do: their first test is inline,
  // so that the common case costs no call.
  bool insertParenHook() { return ins_start_ >= 0 && insertParenRule(); }  // true: the call ends
  void statementEnd(int64_t p) {
    // Only stripWord records the positions and state statementEndRules
    // resets, and only when a strip machine was on at set-up: with none,
    // every position is unset and the state as the reset would leave it, so
    // there is nothing to do (the common case, at every statement and
    // sub-select).
    if (any_strip_) statementEndRules(p);
  }
  void tablesRewrite() {
    tables_done_ = true;
    if (tables_start_ > 0) rewriteTables();
  }
  bool insertParenRule();
  void statementEndRules(int64_t p);
  void rewriteTables();
  void replaceRange(int64_t a, int64_t b, const char* text, int64_t n);
  bool insertMatches() const;
  bool selectMatches() const;
  bool updateMatches() const;
  int64_t openListStart() const;

  Shared& sh_;
  uint8_t* out_;
  uint8_t* in_;
  int64_t plen_;
  int64_t vlen_;
  int64_t end_ = 0;
  int64_t r_ = 0;
  int64_t w_ = 0;
  SqlDigestFlags flags_;
  int depth_;
  bool inner_;
  bool top_;
  bool normalized_;

  bool in_code_comment_ = false;
  int64_t nest_ = 0;
  bool truncated_ = false;
  bool closed_ = false;
  bool stop_ = false;
  int64_t consumed_ = 0;
  std::string_view verb_;

  PositionList group_starts_;
  PositionList group_ends_;
  bool ends_sorted_ = true;
  int64_t collapse_budget_ = 0;

  // strip switches
  bool strip_select_ = false, strip_update_ = false, strip_insert_ = false;
  bool strip_tables_ = false, strip_conds_ = false, strip_case_ = false;
  bool select_expr_ = false, update_expr_ = false, insert_expr_ = false;
  bool any_strip_ = false;  // some switch was on at setup
  bool preserve_words_ = false;  // a preserve setting keeps the start of words
  // statement state (-1 not seen, 0 given up)
  int64_t sel_start_ = -1, sel_end_ = -1, sel_depth_ = 0;
  int64_t upd_start_ = -1, upd_end_ = -1, upd_depth_ = 0;
  bool upd_set_seen_ = false;
  int64_t ins_start_ = -1;
  OpenList open_list_ = OpenList::kNone;
  int64_t cond_start_ = -1, cond_end_ = -1;
  int64_t case_start_ = -1, case_depth_ = -1, case_count_ = 0;
  // whole-call state
  bool explain_seen_ = false, select_seen_ = false, expect_table_ = false, tables_done_ = false;
  int64_t tables_start_ = -1, tables_end_ = -1;
  std::vector<std::string> tables_;
  // The lowest digest position a statement end cut or overwrote without moving
  // the recorded positions along.
  int64_t stale_from_ = INT64_MAX;
};

}  // namespace core::digest::internal
