// settings.h: the digester's process-wide settings and their setters: input
// limit, digest cut, comment-tag delimiters and allow/deny sets, stop words,
// flag triggers and the regular expressions for column stripping and for
// literals kept verbatim.
//
// Concurrency: every setter except the two tag-set setters must run at
// start-up, before the first task that digests starts; digests then read the
// settings without a lock. The tag sets are guarded by one mutex, so
// SetDenylistedTags and SetAllowlistedTags may run at any time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/digest/flags.h"
#include "core/result.h"

namespace core::digest {

// 2^31 - 1 - 64: the input limit when none is configured.
inline constexpr int64_t kDefaultMaxDigestLen = 2147483583;

// The input limit: longer texts are scanned up to n bytes (with 63 more bytes
// kept for look-ahead). Negative or too large values give the default.
void SetMaxDigestLen(int64_t n);
int64_t MaxDigestLen();

// The maximum digest length; 0 or less means no cut.
void SetDigestTruncateLen(int64_t n);
int64_t DigestTruncateLen();

// Replace the whole set with the given names; empty names are skipped and the
// others are stored unchanged.
void SetDenylistedTags(const std::vector<std::string>& names);
void SetAllowlistedTags(const std::vector<std::string>& names);

// The digest of a top-level statement is cut just after the first occurrence of
// each word, in order (empty words included: an empty word empties the digest).
void SetStopwords(const std::vector<std::string>& words);

// When any of the texts (lower-cased, blank runs collapsed) occurs in a
// statement, `flags` are added to that statement's flags. No texts, or flags 0,
// switch the triggers off.
void SetDigestFlagTriggers(SqlDigestFlags flags, const std::vector<std::string>& texts);

// Stores `pattern` as the column-strip expression of each verb ("insert",
// "select", "update"; all three when `verbs` is empty). An empty pattern
// clears. Fails with "unsupported verb: <verb>" for any other verb and with the
// compile error for a bad pattern; verbs handled before the failure keep their
// new expression.
core::Status SetColumnStripRegexp(std::string_view pattern, const std::vector<std::string>& verbs = {});

// "*" keeps every word and quoted name verbatim (lower-cased); another
// non-empty pattern keeps the words and quoted names it matches at their start.
// An empty pattern, or a compile error (returned), keeps nothing.
core::Status SetPreserveLiteralRegexp(std::string_view pattern);

// The comment-tag delimiters: two bytes, the first between a tag's name and
// value, the second between tags. The option `tag-delimiters` is bound to it
// on the option side (config::ValueRef), so the digester knows nothing of
// options.
class Delimiters {
 public:
  Delimiters() = default;
  // Longer than two bytes: "too many delimiters provided"; a NUL or a byte
  // outside ASCII is refused too. Shorter texts are padded with blanks on the
  // right.
  core::Status Set(std::string_view text);
  std::string String() const { return std::string(bytes_, 2); }
  char NameValue() const { return bytes_[0]; }
  char Separator() const { return bytes_[1]; }

 private:
  char bytes_[2] = {'=', ' '};
};

using DelimitersFlag = Delimiters;  // the earlier name

// The process-wide delimiters (default "= "): bind this to the option
// `tag-delimiters`; like the other settings it is written only at start-up.
Delimiters& TagDelimiters();

}  // namespace core::digest
