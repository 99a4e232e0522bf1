// values.cc: the number forms of track_activity_query_size and
// log_min_duration_statement.
#include "agents/ri-rizar-oreruru/showvars/values.h"

#include <array>
#include <chrono>
#include <limits>
#include <string>
#include <utility>

#include "core/duration.h"
#include "core/format.h"

namespace agents::ri_rizar_oreruru::showvars {

std::optional<uint64_t> ParseQuerySize(std::string_view value) {
  size_t i = 0;
  uint64_t n = 0;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  while (i < value.size() && value[i] >= '0' && value[i] <= '9') {
    uint64_t d = static_cast<uint64_t>(value[i] - '0');
    if (n > (kMax - d) / 10) return std::nullopt;
    n = n * 10 + d;
    ++i;
  }
  if (i == 0) return std::nullopt;
  static constexpr std::array<std::pair<std::string_view, uint64_t>, 6> kUnits = {{
      {"", 1}, {"B", 1}, {"kB", 1ULL << 10}, {"MB", 1ULL << 20}, {"GB", 1ULL << 30}, {"TB", 1ULL << 40}}};
  std::string_view unit = value.substr(i);
  for (const auto& [name, mult] : kUnits) {
    if (unit != name) continue;
    if (n > kMax / mult) return std::nullopt;
    return n * mult;
  }
  return std::nullopt;
}

core::Result<uint64_t> ParseLogMinDuration(std::string_view value) {
  std::string text(value);
  core::Duration d{0};
  // SHOW prints whole days as "1d", a unit the duration reader does not know:
  // read the number as hours and scale it.
  if (text.size() > 1 && text.back() == 'd' &&
      text.find_first_not_of("0123456789.", 0) == text.size() - 1) {
    auto hours = core::ParseDuration(text.substr(0, text.size() - 1) + "h");
    if (!hours) return hours.error();
    if (*hours > core::Duration::max() / 24) {
      return core::Error(core::Sprintf("time: invalid duration %q", value));
    }
    d = *hours * 24;
  } else {
    // Minutes are "min" to PostgreSQL and "m" to the duration reader.
    if (size_t at = text.find("min"); at != std::string::npos) text.replace(at, 3, "m");
    auto parsed = core::ParseDuration(text);
    if (!parsed) return parsed.error();
    d = *parsed;
  }
  if (d < core::Duration::zero()) {
    return core::Error(core::Sprintf("negative duration %q", value));
  }
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace agents::ri_rizar_oreruru::showvars
