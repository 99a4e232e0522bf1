// internal.h: state of the option sets shared inside this package.
#pragma once

namespace config::internal {

// The variables of version, build-version, help (and h) and help-json are
// process-wide, shared by all option sets.
extern bool show_version;
extern bool show_build_version;
extern bool show_help;
extern bool show_help_json;

}  // namespace config::internal
