// option.cc: the `profiling` option's checks.
#include "agents/prof/option.h"

#include <array>

#include "core/format.h"

namespace agents::prof {
namespace {

// Splits the option text at its one slash, parses the interval, then looks the type up in this
// table; the first check to fail decides the error, and Profile gets it before any capture is set
// up.
constexpr std::array<std::string_view, 6> kTypes = {"cpu",   "heap",  "block",
                                                    "mutex", "tasks", "threadcreate"};

}  // namespace

core::Result<ProfileSpec> ParseOption(std::string_view option) {
  size_t slash = option.find('/');
  // The second search starts just past the first slash, so "cpu/10s/x" is refused here, while
  // "/10s" passes and its empty type fails the table lookup.
  if (slash == std::string_view::npos || option.find('/', slash + 1) != std::string_view::npos) {
    return core::Error(core::Sprintf("prof: option '%s' isn't type/duration", option));
  }
  auto interval = core::ParseDuration(option.substr(slash + 1));
  if (!interval) {
    return core::Error(core::Sprintf("prof: bad duration in option '%s': %v", option,
                                     interval.error().text()));
  }
  // A zero or negative interval would capture and upload in a busy loop.
  if (interval->count() <= 0) {
    return core::Error(core::Sprintf("prof: bad duration in option '%s': %v", option,
                                     "interval must be positive"));
  }
  std::string_view type = option.substr(0, slash);
  for (std::string_view t : kTypes) {
    // The match is exact, so "CPU" is refused; the type is copied, so the spec doesn't depend on
    // the option's buffer.
    if (t == type) return ProfileSpec{std::string(type), *interval};
  }
  return core::Error(core::Sprintf("prof: bad profile type in option '%s'", option));
}

}  // namespace agents::prof
