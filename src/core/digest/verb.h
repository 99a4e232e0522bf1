// verb.h: the verb of a digest (its first keyword), by which query metrics are
// grouped.
#pragma once

#include <string>
#include <string_view>

namespace core::digest {

// The leading run of lower-case letters (and "_" after the first) of a digest,
// past an optional leading "/*! ... */", white space and "(". Empty when the
// digest starts otherwise or the run ends at a byte of 0x7F or above.
std::string GetVerb(std::string_view digest);
// The same, as a view into `digest` (for callers that copy it into a string
// they keep, without a temporary).
std::string_view VerbOf(std::string_view digest);

}  // namespace core::digest
