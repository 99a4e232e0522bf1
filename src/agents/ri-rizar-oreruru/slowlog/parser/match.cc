// match.cc: the line patterns through RE2, and the scanner that reads the
// same groups without a backtracking pass.
#include "agents/ri-rizar-oreruru/slowlog/parser/match.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstring>

namespace agents::ri_rizar_oreruru::slowlog::parser {
namespace {

constexpr std::string_view kStatementPattern =
    R"(^(?P<tms>^[0-9]{4}-[0-9]{2}-[0-9]{2}\s[0-9]{2}:[0-9]{2}:[0-9]{2})+\s+UTC:+(?P<host>[^(]*)+\((?P<port>[^:]*)\)+:+(?P<usr>[^@]*)+@+(?P<db>[^:]*)+:+\[(?P<pid>.*)\]+:LOG:\s+statement:+\s+(?P<stmt>.*)$)";
constexpr std::string_view kDurationPattern =
    R"(^(?P<tms>^[0-9]{4}-[0-9]{2}-[0-9]{2}\s[0-9]{2}:[0-9]{2}:[0-9]{2})+\s+UTC:+(?P<host>[^(]*)+\((?P<port>[^:]*)\)+:+(?P<usr>[^@]*)+@+(?P<db>[^:]*)+:+\[(?P<pid>.*)\]+:LOG:\s+duration:+\s+(?P<duration>[^ms]*))";

const RE2& compile(std::string_view pattern) {
  // Log lines are bytes in the server's encoding, not necessarily UTF-8: as
  // Latin-1 every byte is one character and "." matches it.
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return *new RE2(re2::StringPiece(pattern.data(), pattern.size()), o);
}

const RE2& regex(LineKind kind) {
  static const RE2& statement = compile(kStatementPattern);
  static const RE2& duration = compile(kDurationPattern);
  return kind == LineKind::kStatement ? statement : duration;
}

// RE2's \s: [\t\n\f\r ] (no vertical tab).
bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

// Index after a run of c starting at i (i when none).
size_t skipRun(std::string_view t, size_t i, char c) {
  while (i < t.size() && t[i] == c) ++i;
  return i;
}
size_t skipSpace(std::string_view t, size_t i) {
  while (i < t.size() && space(t[i])) ++i;
  return i;
}

// After ":LOG:" at q: \s+ keyword :+ \s+, returning where the last group
// starts (npos when the suffix does not match).
size_t suffixAt(std::string_view t, size_t q, std::string_view keyword) {
  size_t i = q + 5;
  size_t j = skipSpace(t, i);
  if (j == i || t.substr(j, keyword.size()) != keyword) return std::string_view::npos;
  i = j + keyword.size();
  j = skipRun(t, i, ':');
  if (j == i) return std::string_view::npos;
  i = skipSpace(t, j);
  if (i == j) return std::string_view::npos;
  return i;
}

// t.rfind(":LOG:", pos), by the line's colons: rfind compares at every
// position, and the scan runs back over a whole statement's text.
size_t rfindLog(std::string_view t, size_t pos) {
  if (t.size() < 5) return std::string_view::npos;
  size_t end = std::min(pos, t.size() - 5) + 1;  // candidates start before end
  while (end > 0) {
    const void* c = ::memrchr(t.data(), ':', end);
    if (c == nullptr) return std::string_view::npos;
    const size_t i = static_cast<size_t>(static_cast<const char*>(c) - t.data());
    if (t.compare(i, 5, ":LOG:") == 0) return i;
    end = i;
  }
  return std::string_view::npos;
}

}  // namespace

std::string_view Pattern(LineKind kind) {
  return kind == LineKind::kStatement ? kStatementPattern : kDurationPattern;
}

bool MatchLineRE2(LineKind kind, std::string_view text, LineMatch* m) {
  const RE2& re = regex(kind);
  re2::StringPiece g[LineMatch::kGroups + 1];
  if (re.NumberOfCapturingGroups() != LineMatch::kGroups ||
      !re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED, g,
                LineMatch::kGroups + 1)) {
    return false;
  }
  if (m != nullptr) {
    for (int i = 0; i <= LineMatch::kGroups; ++i) m->g[i] = std::string_view(g[i].data(), g[i].size());
  }
  return true;
}

// Each step below is the only choice the pattern leaves: every group is
// followed by a delimiter that the group cannot contain, so greedy matching
// ends it at the first delimiter, except the pid group (".*"), which ends at
// the last "]:LOG:" after which the rest of the pattern matches.
bool MatchLine(LineKind kind, std::string_view t, LineMatch* m) {
  if (t.find('\n') != std::string_view::npos) return MatchLineRE2(kind, t, m);
  const size_t npos = std::string_view::npos;
  // tms: 2006-01-02<\s>15:04:05
  if (t.size() < 19) return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) {
    if (!digit(t[i])) return false;
  }
  if (t[4] != '-' || t[7] != '-' || !space(t[10]) || t[13] != ':' || t[16] != ':') return false;
  // \s+UTC:+
  size_t i = skipSpace(t, 19);
  if (i == 19 || t.substr(i, 3) != "UTC") return false;
  size_t j = skipRun(t, i + 3, ':');
  if (j == i + 3) return false;
  // host: up to the first "(".
  const size_t open = t.find('(', j);
  if (open == npos) return false;
  const std::string_view host = t.substr(j, open - j);
  // port and \)+ : up to the first ":", which the last ")" must precede.
  const size_t colon = t.find(':', open + 1);
  if (colon == npos || colon == open + 1 || t[colon - 1] != ')') return false;
  const std::string_view port = t.substr(open + 1, colon - 1 - (open + 1));
  // :+ usr @+ db :+ \[
  i = skipRun(t, colon, ':');
  const size_t at = t.find('@', i);
  if (at == npos) return false;
  const std::string_view usr = t.substr(i, at - i);
  i = skipRun(t, at, '@');
  const size_t dbEnd = t.find(':', i);
  if (dbEnd == npos) return false;
  const std::string_view db = t.substr(i, dbEnd - i);
  i = skipRun(t, dbEnd, ':');
  if (i >= t.size() || t[i] != '[') return false;
  const size_t pidStart = i + 1;
  // pid: the last "]:LOG:" (its "]" at or after pidStart) that the rest of
  // the pattern matches after.
  const std::string_view keyword = kind == LineKind::kStatement ? "statement" : "duration";
  size_t q = t.size();
  size_t last = npos;
  while (q > pidStart) {
    q = rfindLog(t, q - 1);
    if (q == npos || q < pidStart + 1) break;
    if (t[q - 1] == ']' && (last = suffixAt(t, q, keyword)) != npos) break;
    last = npos;
  }
  if (last == npos) return false;
  if (m != nullptr) {
    m->g[LineMatch::kTms] = t.substr(0, 19);
    m->g[LineMatch::kHost] = host;
    m->g[LineMatch::kPort] = port;
    m->g[LineMatch::kUsr] = usr;
    m->g[LineMatch::kDb] = db;
    m->g[LineMatch::kPid] = t.substr(pidStart, q - 1 - pidStart);
    if (kind == LineKind::kStatement) {
      m->g[LineMatch::kLast] = t.substr(last);
      m->g[LineMatch::kWhole] = t;
    } else {
      size_t end = t.find_first_of("ms", last);
      if (end == npos) end = t.size();
      m->g[LineMatch::kLast] = t.substr(last, end - last);
      m->g[LineMatch::kWhole] = t.substr(0, end);
    }
  }
  return true;
}

}  // namespace agents::ri_rizar_oreruru::slowlog::parser
