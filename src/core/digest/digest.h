// digest.h: the SQL digester. Digest rewrites the text of one SQL statement, in
// place, into its digest: keywords and names lower-cased, literals, numbers and
// value lists as "?", comments removed (their name/value tags collected), single
// blanks, digit runs in names masked, and optional markers for stripped column
// lists, conditions, CASE expressions and table lists. The digest is the basis
// of the query id (core::ident::IDFromString over its bytes) and of the verb.
//
//   std::string text = "SELECT * FROM users WHERE id = 42";
//   auto d = core::digest::Digest(text, Flag::pgsql | Flag::ansi_quotes);
//   // d.digest == "select * from users where id=?", d.verb == "select"
//
// The digest is written over the caller's bytes and returned as a view into
// them: a caller that still needs the text passes a copy. Several tasks may
// digest different buffers at once (see settings.h for when settings may be
// written).
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/digest/flags.h"

namespace core::digest {

// One name/value pair from a comment, both normalised, both copies.
struct Tag {
  std::string Name;
  std::string Value;
  bool operator==(const Tag&) const = default;
};

struct DigestResult {
  std::string_view digest;  // a view into the caller's buffer
  std::string verb;
  std::vector<Tag> tags;
  // With digestCollectComments: "/* ", the collected comment bodies and "*/";
  // empty when no comment was collected.
  std::string comments;
  bool truncated = false;
};

// `delimiters`: when its first text is exactly two bytes long, those are the
// tag delimiters for this call; otherwise the configured ones are used.
DigestResult Digest(char* query, size_t len, SqlDigestFlags flags,
                    std::span<const std::string_view> delimiters = {});
inline DigestResult Digest(std::string& query, SqlDigestFlags flags,
                           std::span<const std::string_view> delimiters = {}) {
  return Digest(query.data(), query.size(), flags, delimiters);
}

// The same, reusing the tag list and comment buffer of `out` (for callers that
// digest in a loop and want no allocation per statement).
void DigestInto(char* query, size_t len, SqlDigestFlags flags,
                std::span<const std::string_view> delimiters, DigestResult* out);

}  // namespace core::digest
