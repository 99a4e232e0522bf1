// scrub.cc: metric-name cleaning. No locale functions: every byte at or above
// 0x80 is an "other" byte, so a name's bytes map the same way on every host.
#include "core/ascii.h"
#include "core/telemetry/telemetry.h"

namespace core::telemetry {
namespace {

std::string scrub(std::string_view in, bool keep_dots) {
  std::string out;
  out.reserve(in.size());
  for (unsigned char c : in) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '?' || (keep_dots && c == '.')) {
      out.push_back(static_cast<char>(c));
    } else if (c >= 'A' && c <= 'Z') {
      out.push_back(core::AsciiLower(static_cast<char>(c)));
    } else if (!out.empty() && out.back() != '_') {
      out.push_back('_');
    }
  }
  return out;
}

}  // namespace

std::string ScrubMetricName(std::string_view name) { return scrub(name, true); }
std::string ScrubMetricNameComponent(std::string_view name) { return scrub(name, false); }

std::string DigestNumbers(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  bool in_digits = false;
  for (char c : name) {
    bool digit = c >= '0' && c <= '9';
    if (!digit) {
      out.push_back(c);
    } else if (!in_digits) {
      out.push_back('?');
    }
    in_digits = digit;
  }
  return out;
}

}  // namespace core::telemetry
