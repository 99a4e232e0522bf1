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

// A client's origin: its address, ":" and its port. An IPv6 address (one
// with a ':' and no '[') goes in brackets, "[2001:db8::1]:5433": unbracketed,
// the port cannot be told from the address's last group, and the caller tag
// (ScrubOriginTag) would keep only what stands before the first ':' ("2001",
// or nothing at all for "::1").
std::string JoinOrigin(std::string_view addr, std::string_view port);

// The host part of an origin ("10.0.0.1:5432", "[fe80::1]:5432", "App:80")
// as one scrubbed metric-name component.
std::string ScrubOriginTag(std::string_view origin);

}  // namespace agents::common
