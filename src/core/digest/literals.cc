// literals.cc: the scanners that read literals, comments (with their tags) and
// quoted names at the read position of a call.
#include <algorithm>
#include <cstring>
#include <string_view>

#include "core/digest/call.h"
#include "core/digest/plain_run.h"
#include "core/digest/scanners.h"

namespace core::digest::internal {

int64_t Call::skipStringLiteralFull(int64_t r, uint8_t quote, uint8_t alt, bool doubled) const {
  const int64_t n = vlen_ - r;   // the text from the opening quote on
  const int64_t pn = plen_ - r;  // its physical part; quotes only occur there
  int64_t pos = 1;
  for (;;) {
    if (pos >= n - 1) return n;
    const void* f = pos < pn ? std::memchr(in_ + r + pos, quote, static_cast<size_t>(pn - pos)) : nullptr;
    if (f == nullptr) return n;
    const int64_t i = static_cast<const uint8_t*>(f) - (in_ + r);
    if (doubled && quote == '\'' && i + 1 < n && at(r + i + 1) == '\'') {
      pos = i + 2;
      continue;
    }
    int64_t bs = 0;
    while (i - 1 - bs >= 0 && in_[r + i - 1 - bs] == '\\') ++bs;
    if ((bs & 1) != 0 && i - 1 - bs >= 0) {
      pos = i + 1;
      continue;
    }
    // A closing quote; an adjacent literal after white space joins this one.
    const int64_t j = i + 1 + skipWs(r + i + 1);
    if (j >= n) return i + 1;
    const uint8_t next = at(r + j);
    if (next == quote) {
      pos = j + 1;
      continue;
    }
    if (alt != 0 && next == alt) {
      std::swap(quote, alt);
      pos = j + 1;
      continue;
    }
    return i + 1;
  }
}

Call::CommentScan Call::skipDashStarComment(int64_t r) {
  // PostgreSQL nests block comments: an inner "/*" needs its own "*/", and
  // ending at the first one would leave the rest of the comment in the
  // digest (and take its first word for the verb). An inner "/*" shows as a
  // "*" after a "/" of the body; only then are the comment's levels counted.
  const bool nests = flag(Flag::pgsql);
  bool nested = false;
  int64_t close = -1;
  for (int64_t p = r + 2; p + 1 < plen_;) {
    const void* f = std::memchr(in_ + p, '*', static_cast<size_t>(plen_ - 1 - p));
    if (f == nullptr) break;
    const int64_t q = static_cast<const uint8_t*>(f) - in_;
    if (nests && q - 1 >= r + 2 && in_[q - 1] == '/') {
      nested = true;
      break;
    }
    if (in_[q + 1] == '/') {
      close = q;
      break;
    }
    p = q + 1;
  }
  if (nested) {
    int64_t depth = 1;
    for (int64_t p = r + 2; p + 1 < plen_;) {
      if (in_[p] == '/' && in_[p + 1] == '*') {
        ++depth;
        p += 2;
      } else if (in_[p] == '*' && in_[p + 1] == '/') {
        if (--depth == 0) {
          close = p;
          break;
        }
        p += 2;
      } else {
        ++p;
      }
    }
  }
  const bool collect = flag(Flag::digestCollectComments);
  if (close < 0) {
    // Unterminated: the rest of the text is the comment; no tags are read.
    if (collect && vlen_ - r > 2) collectComment(r + 2, vlen_);
    return {vlen_ - r, false};
  }
  if (collect && close > r + 2) collectComment(r + 2, close);
  if (close - (r + 2) >= 3) readTags(r + 2, close);
  const int64_t after = close + 2;
  const int64_t ws = skipWs(after);
  return {after + ws - r, ws > 0};
}

void Call::collectComment(int64_t from, int64_t to) {
  std::string& c = *sh_.comments;
  if (c.empty()) c = "/* ";
  const int64_t phys_to = std::min(to, plen_);
  if (from < phys_to) c.append(reinterpret_cast<const char*>(in_ + from), static_cast<size_t>(phys_to - from));
  const int64_t blanks = to - std::max(from, plen_);
  if (blanks > 0) c.append(static_cast<size_t>(blanks), ' ');
  if (c.back() != ' ') c.push_back(' ');
}

void Call::readTags(int64_t from, int64_t to) {
  const uint8_t d1 = sh_.d1;
  const uint8_t d2 = sh_.d2;
  int64_t end = to;
  if (IsSpace(in_[end - 1])) --end;
  int64_t pos = from;
  TagFilter filter;
  const bool wide = kWideBlocks && !sh_.settings->plain_runs_baseline;
  while (pos < end) {
    const void* f = std::memchr(in_ + pos, d1, static_cast<size_t>(end - pos));
    if (f == nullptr) break;
    const int64_t i = static_cast<const uint8_t*>(f) - in_;
    if (i == pos) break;
    int64_t name = i;
    while (name > from && IsWord(in_[name - 1])) --name;
    if (name == i) {
      pos = i + 1;
      continue;
    }
    const bool bracket = name > from && in_[name - 1] == '[';
    if (i + 1 < end && in_[i + 1] == d1) {
      pos = i + 2;
      continue;
    }
    const int64_t vs = i + 1;
    const void* g = vs < end ? std::memchr(in_ + vs, d2, static_cast<size_t>(end - vs)) : nullptr;
    const int64_t ve = g != nullptr ? static_cast<const uint8_t*>(g) - in_ : end;
    int64_t vend = ve;
    if (bracket && vend > vs && in_[vend - 1] == ']') --vend;
    if (vend > vs) {
      // Names and values are normalised in place, over the comment's own bytes.
      const int64_t nlen = digestValue(in_ + name, i - name, flag(Flag::digestNormalizeTagNames), plen_ - name, wide);
      if (nlen > 0) {
        std::string_view n(reinterpret_cast<const char*>(in_ + name), static_cast<size_t>(nlen));
        if (filter.allowed(n)) {
          const int64_t vlen = digestValue(in_ + vs, vend - vs, flag(Flag::digestNormalizeTagValues), plen_ - vs, wide);
          if (vlen > 0) {
            // Filled in place: a Tag built aside would have both strings
            // copied once more when moved into the list.
            Tag& tag = sh_.tags->emplace_back();
            tag.Name.append(n);
            tag.Value.append(reinterpret_cast<const char*>(in_ + vs), static_cast<size_t>(vlen));
          }
        }
      }
    }
    pos = ve + 1;
  }
}

Call::NameCopy Call::copyObjectName(int64_t r, bool capture) {
  const Settings& s = *sh_.settings;
  const uint8_t open = at(r);
  const uint8_t close = open == '[' ? ']' : open;
  const int64_t ext = skipStringLiteral(r, close, 0, false);
  uint8_t* o = out_ + w_;
  int64_t k = 0;
  o[k++] = open;
  auto copyRaw = [&](int64_t from, int64_t to) {
    for (int64_t i = from; i < to; ++i) o[k++] = at(r + i);
  };
  if (s.preserve_all) {
    copyRaw(1, ext);
    return {r + ext, k};
  }
  int64_t i = 1;
  const int64_t body_end = (ext >= 2 && at(r + ext - 1) == close) ? ext - 1 : ext;
  if (s.preserve_re != nullptr && body_end > 1) {
    const int64_t phys = std::min(body_end, plen_ - r) - 1;
    const auto m = static_cast<int64_t>(matchAtStart(
        *s.preserve_re, std::string_view(reinterpret_cast<const char*>(in_ + r + 1), static_cast<size_t>(phys))));
    if (m > 0) {
      if (m == body_end - 1) {
        copyRaw(1, ext);
        return {r + ext, k};
      }
      copyRaw(1, 1 + m);
      i = 1 + m;
    }
  }
  const int64_t norm_start = k;
  const bool spare_hex = flag(Flag::spare_hex);
  while (i < ext) {
    const uint8_t c = at(r + i);
    const int64_t rest = std::max<int64_t>(0, plen_ - r - i);
    if (IsDigit(c) ||
        (!spare_hex && Is(c, kHexLetter) && at(r + i - 1) == '_' && hexLookahead(in_ + r + i, rest))) {
      i += maskDigitRun(in_ + r + i, rest, o, &k, spare_hex);
    } else {
      o[k++] = ToLower(c);
      ++i;
    }
  }
  const int64_t produced = k;
  // A name that runs past the scan end keeps only what was copied verbatim.
  if (w_ + k > end_) k = norm_start;
  if (capture && produced > norm_start && strip_tables_ && expect_table_ && !in_code_comment_ && tables_end_ < 0) {
    tables_.emplace_back(reinterpret_cast<const char*>(o + norm_start - 1), static_cast<size_t>(produced - norm_start + 1));
    expect_table_ = false;
  }
  return {r + ext, k};
}

}  // namespace core::digest::internal
