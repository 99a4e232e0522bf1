// text.cc: text lines and their numbers.
#include "core/aggregator/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/panic.h"

namespace core::aggregator {

void AppendPlainFloat(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  // Fixed notation without a precision is the shortest text that reads back
  // exactly; the largest double needs 309 digits.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

void EncodeObservation(uint64_t host, std::string_view name, double value, uint8_t type,
                       std::string& out) {
  if (type != 'c' && type != 'd' && type != 'g' && type != 't') {
    Panic("unimplemented type" + std::string(1, static_cast<char>(type)));
  }
  if (host != 0) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, host);
    out.append(buf, r.ptr);
    out.push_back(' ');
  }
  // A blank ends the name field and a line end ends the line: a name that
  // carries one (a role named "app user" keeps its blank in its metric
  // names) would make the aggregator reject the whole datagram, and with it
  // the other points it holds. Such bytes go out as '_'.
  const auto splits = [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= ' ' || u == 0x7f;
  };
  const size_t at = out.size();
  out.append(name);
  std::replace_if(out.begin() + static_cast<std::ptrdiff_t>(at), out.end(), splits, '_');
  out.push_back(' ');
  if (type == 't') {
    AppendPlainFloat(out, value / 1000.0);
    out += "us";
  } else {
    AppendPlainFloat(out, value);
  }
  out.push_back(' ');
  out.push_back(static_cast<char>(type));
}

}  // namespace core::aggregator
