// verb.cc: the verb of a digest.
#include "core/digest/verb.h"

#include "core/digest/chars.h"

namespace core::digest {

std::string GetVerb(std::string_view digest) { return std::string(VerbOf(digest)); }

std::string_view VerbOf(std::string_view digest) {
  const auto* d = reinterpret_cast<const uint8_t*>(digest.data());
  const size_t n = digest.size();
  size_t i = 0;
  if (n >= 3 && d[0] == '/' && d[1] == '*' && d[2] == '!') {
    size_t k = digest.find("*/", 3);
    if (k == std::string_view::npos) return {};
    i = k + 2;
  }
  while (i < n && (IsSpace(d[i]) || d[i] == '(')) ++i;
  if (i >= n) return {};
  const size_t start = i;
  while (i < n && (IsLower(d[i]) || (d[i] == '_' && i > start))) ++i;
  // "select1" still gives "select".
  if (i < n && d[i] >= 0x7F) return {};
  return digest.substr(start, i - start);
}

}  // namespace core::digest
