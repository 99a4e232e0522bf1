// tables.cc: the text of a stripped table list.
#include "core/digest/tables.h"

#include <algorithm>

namespace core::digest::internal {

std::string buildTablesText(std::vector<std::string>& tables) {
  std::sort(tables.begin(), tables.end());  // std::string compares bytes as unsigned
  size_t room = 10;
  for (const auto& t : tables) room += t.size() + 2;
  std::string out;
  out.reserve(room);
  out = " <tables: ";
  bool sub = false;
  for (const auto& t : tables) {
    if (t == "...") {
      sub = true;
      continue;
    }
    out += t;
    out += ", ";
  }
  if (sub) {
    out += "...> ";
  } else {
    // The "," of the last ", " (or the ":" of the head) becomes ">".
    out[out.size() - 2] = '>';
  }
  return out;
}

}  // namespace core::digest::internal
