// chain.cc: ";" and the statements after it.
//
// Each statement after a ";" is digested by its own call, straight after the
// digest written so far. The statements are walked in a loop, not by nesting
// one call per statement, and the rest of the text is never moved down: a text
// of many statements costs one pass and a bounded stack.
#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "core/digest/call.h"

namespace core::digest::internal {

Call::Exit Call::semicolon() {
  if (flag(Flag::truncate_multi_stmt) && !inner_) {
    if (w_ > 0 && out_[w_ - 1] == ' ') --w_;
    return Exit::kChainTruncate;
  }
  const bool chain = r_ + 1 < vlen_ && !(IsSpace(at(r_ + 1)) && r_ + 1 == vlen_ - 1);
  statementEnd(r_);
  // The table list of this statement is rewritten now, at its own end: done
  // after the loop, a list with no closing clause would also swallow the
  // statements that follow.
  if (chain) tablesRewrite();
  put(';');
  ++r_;
  if (r_ >= vlen_) return Exit::kEnd;
  if (IsSpace(at(r_))) {
    if (r_ == vlen_ - 1) return Exit::kEnd;
    put(' ');
    ++r_;
  }
  return Exit::kChain;
}

void Call::runChain() {
  const Settings& s = *sh_.settings;
  const bool stops = !s.stopwords.empty();
  struct Level {
    int64_t base;    // where its digest starts, from out_
    int64_t prefix;  // its own statement's digest with "; " or ";"
  };
  std::vector<Level> levels;  // only kept when stop words need them

  uint8_t* out = out_ + w_;
  uint8_t* in = in_ + r_;
  int64_t plen = plen_ - r_;
  int64_t vlen = vlen_ - w_;
  int64_t base = w_;
  SqlDigestFlags flags = flags_;
  int64_t tail = 0;
  for (;;) {
    Call level(sh_, out, in, plen, vlen, flags, /*inner=*/false, depth_, /*top=*/false, /*normalized=*/true);
    if (!level.setup()) break;
    const Exit e = level.loop();
    if (e == Exit::kChain) {
      if (level.truncated_) truncated_ = true;
      if (stops) levels.push_back({base, level.w_});
      base += level.w_;
      out = level.out_ + level.w_;
      in = level.in_ + level.r_;
      plen = level.plen_ - level.r_;
      vlen = level.vlen_ - level.w_;
      flags = level.flags_;
      continue;
    }
    if (e == Exit::kStop) {
      level.earlyStop();
      tail = level.w_;
      break;
    }
    if (e == Exit::kChainTruncate) level.runTruncateChain();
    level.finish();
    if (level.truncated_) truncated_ = true;
    tail = level.w_;
    break;
  }

  // Each statement's call ends by trimming its digest (its own statement plus
  // everything after it) and cutting it at the stop words. Without stop words
  // that is one trim of the whole, left to this call's own end.
  if (!stops) {
    w_ = base + tail;
    r_ = vlen_;
    return;
  }
  // occ: the first occurrence of each stop word in the final digest of the
  // statements from the current one on, relative to its start; -1 for none.
  std::vector<int64_t> occ(s.stopwords.size(), -1);
  {
    const std::string_view d(reinterpret_cast<const char*>(out_ + base), static_cast<size_t>(tail));
    sh_.work.bytes_searched += tail * static_cast<int64_t>(s.stopwords.size());
    for (size_t i = 0; i < s.stopwords.size(); ++i) {
      size_t p = d.find(s.stopwords[i]);
      occ[i] = p == std::string_view::npos ? -1 : static_cast<int64_t>(p);
    }
  }
  int64_t d = tail;
  for (auto it = levels.rbegin(); it != levels.rend(); ++it) {
    const uint8_t* lv = out_ + it->base;
    int64_t total = it->prefix + d;
    while (total > 0 && (lv[total - 1] == ' ' || lv[total - 1] == ';')) --total;
    int64_t cut = total;
    for (size_t i = 0; i < s.stopwords.size(); ++i) {
      const std::string& sw = s.stopwords[i];
      const auto len = static_cast<int64_t>(sw.size());
      // An occurrence starting in this statement's own part (it may run on into
      // the next), else the first one of the rest, if it survived the trim.
      const int64_t region = std::min(total, it->prefix + len - 1);
      const std::string_view head(reinterpret_cast<const char*>(lv), static_cast<size_t>(std::max<int64_t>(region, 0)));
      const size_t p = head.find(sw);
      sh_.work.bytes_searched += static_cast<int64_t>(head.size());
      int64_t first = -1;
      if (p != std::string_view::npos) {
        first = static_cast<int64_t>(p);
      } else if (occ[i] >= 0 && it->prefix + occ[i] + len <= total) {
        first = it->prefix + occ[i];
      }
      occ[i] = first;
    }
    for (size_t i = 0; i < s.stopwords.size(); ++i) {
      if (occ[i] >= 0 && occ[i] < cut) cut = occ[i] + static_cast<int64_t>(s.stopwords[i].size());
    }
    for (size_t i = 0; i < s.stopwords.size(); ++i) {
      if (occ[i] >= 0 && occ[i] + static_cast<int64_t>(s.stopwords[i].size()) > cut) occ[i] = -1;
    }
    d = cut;
  }
  w_ = (levels.empty() ? base : levels.front().base) + d;
  r_ = vlen_;
}

void Call::runTruncateChain() {
  const Settings& s = *sh_.settings;
  const bool cond = w_ < end_ - 1;
  bool next_non_empty = false;
  if (cond) {
    // Only the tags of the later statements are wanted, and whether any of them
    // leaves a digest: each statement's digest is non-empty when its own part
    // is, or when the statements after it leave one.
    uint8_t* out = out_ + r_ + 1;
    uint8_t* in = in_ + r_ + 1;
    int64_t plen = plen_ - r_ - 1;
    int64_t vlen = vlen_ - r_ - 1;
    SqlDigestFlags flags = flags_;
    int64_t levels = 0;
    bool any = false;
    bool last_non_empty = false;
    for (;;) {
      Call level(sh_, out, in, plen, vlen, flags, /*inner=*/false, depth_, /*top=*/false, /*normalized=*/true);
      ++levels;
      if (!level.setup()) break;
      const Exit e = level.loop();
      if (e == Exit::kChainTruncate) {
        const bool own = level.w_ > 0;
        if (!(level.w_ < level.end_ - 1)) {
          last_non_empty = own && !s.empty_stopword;
          break;
        }
        any = any || own;
        out = level.out_ + level.r_ + 1;
        in = level.in_ + level.r_ + 1;
        plen = level.plen_ - level.r_ - 1;
        vlen = level.vlen_ - level.r_ - 1;
        flags = level.flags_;
        continue;
      }
      if (e == Exit::kStop) {
        last_non_empty = level.w_ > 0;
        break;
      }
      level.finish();
      last_non_empty = level.w_ > 0;
      break;
    }
    next_non_empty = levels == 1 ? last_non_empty : (!s.empty_stopword && (any || last_non_empty));
  }
  if (cond && next_non_empty) {
    const int64_t k = std::min<int64_t>(4, end_ - w_);
    // The table list is rewritten before the marker, so a list with no closing
    // clause does not swallow it.
    tablesRewrite();
    if (w_ > 0 && out_[w_ - 1] == ' ') --w_;
    std::memcpy(out_ + w_, ";...", static_cast<size_t>(k));
    w_ += k;
    truncated_ = true;
  }
  r_ = end_;
}

}  // namespace core::digest::internal
