// split.h: a text cut into its fields at a separator byte (option lists,
// binding lists, header values).
#pragma once

#include <string_view>
#include <vector>

namespace core {

// The fields of s between the separators, empty ones included, as views into
// s: "a,,b" gives "a", "", "b", and "" gives one empty field. Callers that
// allow no empty entry skip them, so a stray separator is never a field of
// its own meaning. An empty separator gives s whole.
inline std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  if (sep.empty()) {
    out.push_back(s);
    return out;
  }
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + sep.size();
  }
}

}  // namespace core
