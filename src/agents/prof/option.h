// option.h: the `profiling` option's text, "type/interval", checked.
#pragma once

#include <string>
#include <string_view>

#include "core/duration.h"
#include "core/result.h"

namespace agents::prof {

struct ProfileSpec {
  std::string type;  // cpu, heap, block, mutex, tasks, threadcreate
  core::Duration interval{0};
};

// Errors, in the order they are checked:
//   "prof: option '%s' isn't type/duration"      not exactly one "/"
//   "prof: bad duration in option '%s': %v"      an unparsable, zero or negative interval
//   "prof: bad profile type in option '%s'"      an unknown type
core::Result<ProfileSpec> ParseOption(std::string_view option);

}  // namespace agents::prof
