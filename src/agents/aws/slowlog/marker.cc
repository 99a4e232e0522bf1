// marker.cc: download positions and error texts.
#include <charconv>

#include "agents/aws/slowlog/slowlog.h"
#include "core/format.h"

namespace agents::aws::slowlog {
namespace {

// A decimal signed 64-bit number, the whole text; the error as a parser says it.
core::Result<int64_t> parseInt(std::string_view s) {
  int64_t v = 0;
  const char* end = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data(), end, v);
  // Tested before the syntax: from_chars reports the overflow even when other text follows the
  // digits, so "99999999999999999999x" is told as out of range.
  if (ec == std::errc::result_out_of_range) {
    return core::Error(core::Sprintf("parsing %q: value out of range", s));
  }
  if (s.empty() || ec != std::errc() || p != end) {
    return core::Error(core::Sprintf("parsing %q: invalid syntax", s));
  }
  return v;
}

}  // namespace

core::Result<FileIndex> ParseMarker(std::string_view marker) {
  size_t colon = marker.find(':');
  // Exactly one colon is accepted: "a:b:5" is refused rather than split at either colon, and an
  // empty marker fails here too.
  if (colon == std::string_view::npos || marker.find(':', colon + 1) != std::string_view::npos) {
    return core::Error(core::Sprintf("Marker format not recognized (%q)", marker));
  }
  auto idx = parseInt(marker.substr(colon + 1));
  if (!idx) return core::Error(core::Sprintf("ParseInt %s (%s)", idx.error().text(), marker));
  return FileIndex{std::string(marker.substr(0, colon)), *idx};
}

bool incrementMarker(std::string& marker, int64_t n) {
  if (marker.empty()) return false;
  auto fi = ParseMarker(marker);
  if (!fi) return false;
  int64_t sum;
  // The sum is checked before marker is written, which keeps it unchanged on failure. "f:100"
  // advanced by 1024 becomes "f:1124".
  if (__builtin_add_overflow(fi->markerIdx, n, &sum)) return false;
  marker = fi->fileID + ":" + std::to_string(sum);
  return true;
}

core::Error wrapError(std::string_view prefix, const core::Error& err,
                      const std::vector<std::string>& extra) {
  // Prefix "p: ", error text "e" and extras a and b give "p: e (a) (b)".
  std::string text = std::string(prefix) + err.text();
  for (const auto& e : extra) text += " (" + e + ")";
  return err.WrapAs(std::move(text));
}

}  // namespace agents::aws::slowlog
