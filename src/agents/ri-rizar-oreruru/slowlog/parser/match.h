// match.h: the two line patterns of the slow log (statement and duration
// lines) and their seven groups.
//
// The patterns are the definition: RE2 compiles them unchanged and decides
// which lines match and what each group holds. Running RE2 with submatches on
// every line costs most of the parser's time (a backtracking pass over the
// whole statement), so MatchLine reads the groups with a scanner that makes
// the same choices the patterns' greedy, leftmost-first rules make. A
// differential test and the fuzz target hold the scanner to MatchLineRE2 on
// every input; lines holding a line feed (where "." stops) go to RE2 itself.
#pragma once

#include <string_view>

namespace agents::ri_rizar_oreruru::slowlog::parser {

enum class LineKind { kStatement, kDuration };

// g[0] is the whole match; then tms, host, port, usr, db, pid, and stmt or
// duration, as views into the text.
struct LineMatch {
  static constexpr int kGroups = 7;
  enum Group { kWhole = 0, kTms, kHost, kPort, kUsr, kDb, kPid, kLast };
  std::string_view g[kGroups + 1];
};

// The patterns' text, character for character: MatchLine must agree with RE2
// running it on every line.
std::string_view Pattern(LineKind kind);

// True when the line matches; fills *m (may be null).
bool MatchLine(LineKind kind, std::string_view text, LineMatch* m);
// The same through RE2 and the patterns (Latin-1: every byte one character).
bool MatchLineRE2(LineKind kind, std::string_view text, LineMatch* m);

}  // namespace agents::ri_rizar_oreruru::slowlog::parser
