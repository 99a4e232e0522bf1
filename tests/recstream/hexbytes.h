// hexbytes.h: hand-written byte strings for record-stream tests: hex bytes
// separated by blanks, "quoted texts" taken byte for byte, # comments to the
// end of the line.
//
//   HexBytes("38 7F 03 01 01 0F \"MetricAgentData\"  # the definition")
#pragma once

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/result.h"

namespace recstream::testing {

inline std::string HexBytes(std::string_view s) {
  std::string out;
  size_t i = 0;
  auto hexval = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  while (i < s.size()) {
    char c = s[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (c == '#') {
      while (i < s.size() && s[i] != '\n') ++i;
    } else if (c == '"') {
      size_t end = s.find('"', i + 1);
      if (end == std::string_view::npos) throw std::invalid_argument("unterminated text");
      out.append(s.substr(i + 1, end - i - 1));
      i = end + 1;
    } else {
      if (i + 1 >= s.size() || hexval(s[i]) < 0 || hexval(s[i + 1]) < 0) {
        throw std::invalid_argument("bad hex byte at " + std::to_string(i));
      }
      out.push_back(static_cast<char>(hexval(s[i]) * 16 + hexval(s[i + 1])));
      i += 2;
    }
  }
  return out;
}

// Reads a hand-made byte file (the same notation) from tests/recstream/data.
inline std::string HexFile(std::string_view name) {
  std::ifstream in(std::string(RR_SOURCE_DIR) + "/tests/recstream/data/" + std::string(name));
  if (!in) throw std::runtime_error("cannot open " + std::string(name));
  std::stringstream ss;
  ss << in.rdbuf();
  return HexBytes(ss.str());
}

// Upper-case hex with blanks, for readable failure messages.
inline std::string Hex(std::string_view s) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

// A reader input over fixed bytes, handing them out in pieces of `step` bytes
// so that framing across partial reads is exercised.
struct ByteSource {
  std::string data;
  size_t pos = 0;
  size_t step = 1 << 20;
  core::Result<size_t> operator()(char* p, size_t n) {
    if (pos >= data.size()) return core::ErrEOF();
    size_t k = std::min({n, step, data.size() - pos});
    std::copy_n(data.data() + pos, k, p);
    pos += k;
    return k;
  }
};

}  // namespace recstream::testing
