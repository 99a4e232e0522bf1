// paths.h: configured paths with a placeholder part ("{RUNDIR}"), and origin
// tags (a client's address) as metric-name components.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace agents::common {

// The path with the first occurrence of part replaced, cleaned as a
// slash-separated path (empty elements skipped, "." and ".." resolved, no
// trailing slash): {RUNDIR}/vi-rovureriza/ with /var/run/quorvantide gives
// /var/run/quorvantide/vi-rovureriza. Unchanged when part is empty or absent.
std::string ReplacePathPart(std::string_view path, std::string_view part,
                            std::string_view replacement);
std::vector<std::string> ReplacePathPartSlice(const std::vector<std::string>& paths,
                                              std::string_view part, std::string_view replacement);

// Lexical clean-up of a slash-separated path: "" gives ".".
std::string CleanPath(std::string_view path);

// The host part of an origin ("10.0.0.1:5432", "[fe80::1]:5432", "App:80")
// as one scrubbed metric-name component.
std::string ScrubOriginTag(std::string_view origin);

}  // namespace agents::common
