// strip.cc: the strip machines: select and update column lists, insert column
// lists, WHERE conditions, CASE expressions and FROM/JOIN table lists replaced
// by fixed markers, so statements that differ only there share one digest.
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "core/digest/call.h"
#include "core/digest/tables.h"

namespace core::digest::internal {
namespace {

bool is(std::string_view w, std::string_view k) { return w == k; }

bool isTablesEnd(std::string_view w) {
  return w == "where" || w == "limit" || w == "group" || w == "order" || w == "having";
}

bool isConditionsEnd(std::string_view w) {
  switch (w.size()) {
    case 3:
      return w == "for";
    case 4:
      return w == "lock" || w == "into";
    case 5:
      return w == "limit" || w == "group" || w == "order" || w == "union" || w == "fetch";
    case 6:
      return w == "having" || w == "except" || w == "window" || w == "offset";
    case 9:
      return w == "intersect" || w == "procedure";
    default:
      return false;
  }
}

}  // namespace

void Call::stripWord(int64_t s, int64_t e, int64_t d) {
  const std::string_view word(reinterpret_cast<const char*>(out_ + s), static_cast<size_t>(e - s));

  // Tables: the first name after each "from" and "join" of a select.
  if (strip_tables_ && tables_end_ < 0) {
    if (!select_seen_) {
      if (is(word, "select")) select_seen_ = true;
    } else if (!expect_table_ && (is(word, "from") || is(word, "join"))) {
      expect_table_ = true;
      if (tables_start_ < 0) tables_start_ = e;
    } else if (expect_table_) {
      tables_.emplace_back(word);
      expect_table_ = false;
    } else if (tables_start_ > 0 && isTablesEnd(word)) {
      tables_end_ = s;
    }
  }

  // Conditions: from "where" to the clause that ends them.
  if (strip_conds_ && cond_end_ < 0) {
    if (is(word, "where")) {
      if (cond_start_ < 0) cond_start_ = e;
    } else if (cond_start_ > 0 && isConditionsEnd(word)) {
      cond_end_ = s;
    }
  }

  // Select columns.
  if (sel_start_ != 0 && sel_end_ < 0 && (strip_select_ || select_expr_)) {
    if (sel_start_ < 0) {
      if (is(word, "select")) {
        sel_start_ = e;
        open_list_ = OpenList::kSelect;
        sel_depth_ = d;
        strip_insert_ = insert_expr_ = false;
        strip_update_ = update_expr_ = false;
      } else if (is(word, "explain")) {
        strip_insert_ = insert_expr_ = false;
        strip_update_ = update_expr_ = false;
        explain_seen_ = true;
      } else if (!explain_seen_) {
        strip_select_ = select_expr_ = false;
      }
    } else if (is(word, "from") && d == sel_depth_) {
      if (s - sel_start_ < 12) {
        sel_start_ = 0;
      } else {
        sel_end_ = s;
      }
    }
  }

  // Update columns: after "set" up to "where".
  if (upd_start_ != 0 && upd_end_ < 0 && (strip_update_ || update_expr_)) {
    if (upd_start_ < 0) {
      if (is(word, "update")) {
        upd_start_ = e;
        open_list_ = OpenList::kUpdate;
        strip_select_ = select_expr_ = false;
        strip_insert_ = insert_expr_ = false;
      } else {
        strip_update_ = update_expr_ = false;
      }
    } else if (d == 0 && !upd_set_seen_) {
      if (is(word, "set")) {
        upd_start_ = e;
        upd_depth_ = 0;
        upd_set_seen_ = true;
      }
    } else if (upd_set_seen_ && d == upd_depth_ && is(word, "where")) {
      if (s - upd_start_ < 12) {
        upd_start_ = 0;
      } else {
        upd_end_ = s;
      }
    }
  }

  // Insert: INSERT ... SET drops the rest of the statement.
  if (strip_insert_ || insert_expr_) {
    if (ins_start_ < 0) {
      if (is(word, "insert") || is(word, "replace")) {
        ins_start_ = e;
        strip_select_ = select_expr_ = false;
        strip_update_ = update_expr_ = false;
      } else {
        strip_insert_ = insert_expr_ = false;
      }
    } else if (is(word, "set")) {
      if (strip_insert_ || insertMatches()) {
        if (w_ + 10 <= vlen_) {
          std::memcpy(out_ + w_, " <columns>", 10);
          w_ += 10;
        }
        r_ = end_;
      } else {
        strip_insert_ = insert_expr_ = false;
      }
    }
  }

  // CASE ... END becomes case~end, nested CASEs included.
  if (strip_case_) {
    if (is(word, "case")) {
      ++case_count_;
      if (case_start_ < 0) {
        case_start_ = e;
        case_depth_ = d;
      }
    } else if (is(word, "end") && case_count_ >= 1) {
      --case_count_;
      if (case_count_ == 0 && d == case_depth_ && case_start_ >= 0) {
        out_[case_start_] = '~';
        std::memcpy(out_ + case_start_ + 1, "end", 3);
        w_ = case_start_ + 4;
        case_start_ = -1;
        case_depth_ = -1;
      }
    }
  }
}

bool Call::insertParenRule() {
  if (!(strip_insert_ || (insert_expr_ && insertMatches()))) return false;
  if (w_ + 4 <= end_) {
    std::memcpy(out_ + w_, "...)", 4);
    w_ += 4;
  }
  return true;
}

int64_t Call::openListStart() const {
  switch (open_list_) {
    case OpenList::kSelect:
      return sel_start_;
    case OpenList::kUpdate:
      return upd_start_;
    case OpenList::kNone:
      break;
  }
  return -1;
}

bool Call::selectMatches() const {
  if (strip_select_) return true;
  return select_expr_ && matchAnywhere(*sh_.settings->select_re,
                                       std::string_view(reinterpret_cast<const char*>(out_), static_cast<size_t>(w_)));
}

bool Call::updateMatches() const {
  if (strip_update_) return true;
  return update_expr_ && matchAnywhere(*sh_.settings->update_re,
                                       std::string_view(reinterpret_cast<const char*>(out_), static_cast<size_t>(w_)));
}

bool Call::insertMatches() const {
  // Past the budget of failed tests the expression counts as not matching
  // (see kInsertMatchBudgetPerByte). Only failed tests are charged: a match
  // ends the statement, and the search stops at it.
  if (sh_.insert_match_budget <= 0) return false;
  // The working buffer up to the scan end: the digest so far, then the bytes
  // beyond it as the in-place rewrite leaves them.
  const RE2& re = *sh_.settings->insert_re;
  bool m;
  if (out_ == in_ && end_ <= plen_) {
    m = matchAnywhere(re, std::string_view(reinterpret_cast<const char*>(out_), static_cast<size_t>(end_)));
  } else {
    std::string buf(static_cast<size_t>(end_), ' ');
    for (int64_t i = 0; i < end_; ++i) buf[static_cast<size_t>(i)] = static_cast<char>(readBack(i));
    m = matchAnywhere(re, buf);
  }
  if (!m) {
    sh_.insert_match_budget -= end_;
    sh_.work.insert_match_bytes += end_;
  }
  return m;
}

void Call::replaceRange(int64_t a, int64_t b, const char* text, int64_t n) {
  // Requires: a + n < b <= w_ (callers check that the range is in the digest).
  const int64_t delta = (b - a) - n;
  std::memcpy(out_ + a, text, static_cast<size_t>(n));
  std::memmove(out_ + a + n, out_ + b, static_cast<size_t>(w_ - b));
  sh_.work.bytes_moved += w_ - b;
  w_ -= delta;
  for (int64_t* pos : {&tables_start_, &tables_end_, &cond_start_, &cond_end_}) {
    if (*pos >= b) *pos -= delta;
  }
}

void Call::statementEndRules(int64_t p) {
  bool conditions = true;
  // A recorded range that lies past the digest is stale: it is not replaced.
  if (sel_start_ > 0 && sel_end_ > sel_start_ && sel_end_ <= w_ && selectMatches()) {
    replaceRange(sel_start_, sel_end_, " <columns> ", 11);
  } else if (upd_start_ > 0 && upd_end_ > upd_start_ && upd_end_ <= w_ && updateMatches()) {
    replaceRange(upd_start_, upd_end_, " <columns> ", 11);
  } else if (openListStart() > 0 && !closed_ &&
             ((sel_start_ > 0 && selectMatches()) || (upd_start_ > 0 && updateMatches()))) {
    // A list that runs to the end of the statement, as in a truncated text.
    const int64_t o = openListStart();
    if (p - o < 10) {
      w_ = o;
    } else {
      std::memcpy(out_ + o, " <columns>", 10);
      w_ = o + 10;
    }
    stale_from_ = std::min(stale_from_, o);
    conditions = false;
  }
  // A sub-select that ended at its ")" has read that byte without writing it,
  // and its caller writes the ")" after this digest: the mark must leave that
  // byte free, or the ")" lands on the first byte not yet read (or past the
  // buffer). Without room the CASE is left as it is, as at the end of a text.
  if (case_start_ > 0 && p - 1 >= case_start_ && (!closed_ || case_start_ + 2 <= r_)) {
    out_[case_start_] = '~';
    w_ = case_start_ + 1;
    stale_from_ = std::min(stale_from_, case_start_);
  }
  if (conditions && cond_start_ > 0) {
    if (cond_end_ >= 0) {
      if (cond_end_ > cond_start_ && cond_end_ - cond_start_ > 14 && cond_end_ <= w_) {
        replaceRange(cond_start_, cond_end_, " <conditions> ", 14);
      }
    } else if (r_ - cond_start_ >= (closed_ ? 14 : 13)) {
      // (A sub-select that ended at its ")" has read that byte without writing
      // it; its caller writes the ")" after this digest, which must therefore
      // stay one byte shorter than what was read.)
      std::memcpy(out_ + cond_start_, " <conditions>", 13);
      w_ = cond_start_ + 13;
      stale_from_ = std::min(stale_from_, cond_start_);
    }
  }
  sel_start_ = sel_end_ = -1;
  upd_start_ = upd_end_ = -1;
  upd_set_seen_ = false;
  ins_start_ = -1;
  open_list_ = OpenList::kNone;
  cond_start_ = cond_end_ = -1;
  case_start_ = case_depth_ = -1;
  case_count_ = 0;
}

void Call::rewriteTables() {
  const std::string t = buildTablesText(tables_);
  const auto n = static_cast<int64_t>(t.size());
  // A statement end at a ";" may already have cut or overwritten the digest
  // where the table names were recorded; those positions are stale then, and
  // rewriting them would splice the table list into the middle of a marker.
  const int64_t intact = std::min(w_, stale_from_);
  if (tables_end_ > tables_start_) {
    if (n < tables_end_ - tables_start_ && tables_end_ <= intact) {
      replaceRange(tables_start_, tables_end_, t.data(), n);
    }
  } else if (tables_end_ < 0) {
    if (n < r_ - tables_start_ && tables_start_ < intact) {
      std::memcpy(out_ + tables_start_, t.data(), static_cast<size_t>(n));
      w_ = tables_start_ + n;
    }
  }
}

}  // namespace core::digest::internal
