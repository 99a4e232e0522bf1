// mask.cc: URL password masking.
#include "config/mask.h"

namespace config {
namespace {

bool isSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool endsAuthority(char c) {
  return c == '/' || c == '?' || c == '#' || c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

std::string MaskURLPasswords(std::string_view text) {
  std::string out;
  size_t done = 0;  // text[0, done) is already in out
  size_t pos = 0;
  while ((pos = text.find("://", pos)) != std::string_view::npos) {
    const size_t sep = pos;
    size_t start = sep;
    while (start > 0 && isSchemeChar(text[start - 1])) --start;
    while (start < sep && !isAlpha(text[start])) ++start;  // a scheme begins with a letter
    const size_t auth = sep + 3;
    pos = auth;
    if (start == sep) continue;  // no scheme
    size_t end = auth;
    while (end < text.size() && !endsAuthority(text[end])) ++end;
    // The user information ends at the last "@" of the authority, so a
    // password holding an unescaped "@" is still hidden whole.
    size_t at = text.rfind('@', end - 1);
    if (at == std::string_view::npos || at < auth) continue;
    size_t colon = text.find(':', auth);
    if (colon == std::string_view::npos || colon > at) continue;
    out.append(text.substr(done, colon + 1 - done));
    out += "xxxxx";
    done = at;
    pos = at;
  }
  out.append(text.substr(done));
  return out;
}

}  // namespace config
