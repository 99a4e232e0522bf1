// split.cc: a small lexer that knows just enough SQL to find statement ends.
#include "split.h"

#include <cctype>

namespace pqcli {
namespace {

// A piece holding only a comment is not blank, so it is kept as a statement.
bool blank(std::string_view s) {
  for (char c : s) {
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// The dollar-quote tag starting at s[i] ("$$", "$tag$"), or empty.
std::string_view dollarTag(std::string_view s, size_t i) {
  size_t j = i + 1;
  while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_')) ++j;
  if (j < s.size() && s[j] == '$') {
    if (j > i + 1 && std::isdigit(static_cast<unsigned char>(s[i + 1]))) return {};  // $1 is a parameter
    return s.substr(i, j - i + 1);
  }
  return {};
}

}  // namespace

std::vector<std::string> SplitStatements(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0, i = 0;
  // Takes the text from start up to, but not including, end. It captures start by reference and so
  // sees each update.
  auto cut = [&](size_t end) {
    std::string_view stmt = s.substr(start, end - start);
    if (!blank(stmt)) out.emplace_back(stmt);
  };
  while (i < s.size()) {
    char c = s[i];
    if (c == '\'' || c == '"') {
      for (++i; i < s.size(); ++i) {
        if (s[i] == c) {
          // A doubled quote stands for the quote itself, so 'it''s; x' is passed over as one
          // literal.
          if (i + 1 < s.size() && s[i + 1] == c) {
            ++i;
            continue;
          }
          break;
        }
      }
      // Steps over the closing quote. An unterminated literal leaves i past the end, which ends
      // the loop.
      ++i;
    } else if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
      while (i < s.size() && s[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      int depth = 1;
      i += 2;
      while (i < s.size() && depth > 0) {
        if (s[i] == '/' && i + 1 < s.size() && s[i + 1] == '*') {
          ++depth;
          i += 2;
        } else if (s[i] == '*' && i + 1 < s.size() && s[i + 1] == '/') {
          --depth;
          i += 2;
        } else {
          ++i;
        }
      }
    } else if (c == '$' && !dollarTag(s, i).empty()) {
      std::string_view tag = dollarTag(s, i);
      size_t end = s.find(tag, i + tag.size());
      i = end == std::string_view::npos ? s.size() : end + tag.size();
    } else if (c == ';') {
      cut(i);
      start = ++i;
    } else {
      ++i;
    }
  }
  // The last statement needs no semicolon.
  cut(s.size());
  return out;
}

}  // namespace pqcli
