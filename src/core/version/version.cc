// version.cc: strict and lenient version parsing and padded comparison.
#include "core/version/version.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "core/panic.h"
#include "core/split.h"

namespace core::version {
namespace {

// Four digits at most, the default width in Padded: a longer component would break the order
// Compare takes from the padded texts.
constexpr int kMaxComponent = 9999;

Error invalid(std::string_view text) {
  return Error("invalid version string '" + std::string(text) + "'");
}

// A signed 32-bit decimal integer with an optional sign, then the range check.
bool component(std::string_view p, int* out) {
  bool negative = false;
  if (!p.empty() && (p[0] == '+' || p[0] == '-')) {
    negative = p[0] == '-';
    p.remove_prefix(1);
  }
  if (p.empty()) return false;
  // from_chars reads a minus sign itself: without this check "--5" would lose one sign above,
  // parse as -5 and be negated to 5.
  for (char c : p) {
    if (c < '0' || c > '9') return false;
  }
  int32_t v = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v, 10);
  // Digits alone can still overflow 32 bits, which from_chars reports through ec.
  if (ec != std::errc() || end != p.data() + p.size()) return false;
  // Negated before the range check, so "-0" passes as 0 while "-1" is refused.
  if (negative) v = -v;
  if (v < 0 || v > kMaxComponent) return false;
  *out = v;
  return true;
}

}  // namespace

Result<Version> New(std::string_view text) {
  auto parts = core::Split(text, ".");
  if (parts.size() != 3) return invalid(text);
  Version v;
  for (int i = 0; i < 3; ++i) {
    if (!component(parts[i], &v.c_[i])) return invalid(text);
  }
  return v;
}

Result<Version> NewGeneric(std::string_view text) {
  size_t cut = 0;
  while (cut < text.size() && ((text[cut] >= '0' && text[cut] <= '9') || text[cut] == '.')) ++cut;
  std::string_view kept = text.substr(0, cut);
  auto parts = core::Split(kept, ".");
  Version v;
  for (size_t i = 0; i < 3 && i < parts.size(); ++i) {
    if (!component(parts[i], &v.c_[i])) return invalid(kept);
  }
  return v;
}

Version Must(std::string_view text) {
  auto v = New(text);
  if (!v) Panic(v.error().text());
  return *v;
}

Status Version::Set(std::string_view text) {
  auto v = New(text);
  if (!v) return v.error();
  *this = *v;
  return Ok();
}

std::string Version::String() const {
  return std::to_string(c_[0]) + "." + std::to_string(c_[1]) + "." + std::to_string(c_[2]);
}

std::string Version::Padded(std::optional<int> width) const {
  int w = width && *width >= 1 ? *width : 4;
  // Widths come from our own code; cap them so the buffer below always fits.
  if (w > 64) w = 64;
  // At the cap, three components of 64 digits, two dots and the terminating zero take 195 of these
  // 198 bytes.
  char buf[3 * 66];
  std::snprintf(buf, sizeof buf, "%0*d.%0*d.%0*d", w, c_[0], w, c_[1], w, c_[2]);
  return buf;
}

int Compare(const Version& a, const Version& b) {
  // With equal widths, text order is number order: 10.0.0 and 9.6.0 first differ at the third
  // character, '1' against '0'.
  int c = a.Padded().compare(b.Padded());
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

bool Version::LessThan(const Version& o) const { return Compare(*this, o) < 0; }
bool Version::GreaterThan(const Version& o) const { return Compare(*this, o) > 0; }
bool Version::EqualTo(const Version& o) const { return Compare(*this, o) == 0; }

}  // namespace core::version
