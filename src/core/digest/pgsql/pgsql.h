// pgsql.h: the digester as the PostgreSQL agent uses it: the process-wide
// default flags (0x4014: pgsql, ansi_quotes, digestParameterPlaceholders; the
// agent core makes them 0xC014 when hex values in object names are not to be
// masked), read atomically on every digest.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/digest/digest.h"

namespace core::digest::pgsql {

inline constexpr SqlDigestFlags kDefaultFlags =
    Flag::pgsql | Flag::ansi_quotes | Flag::digestParameterPlaceholders;

// Digests with the current default flags (see core::digest::Digest).
DigestResult Digest(char* query, size_t len, std::span<const std::string_view> delimiters = {});
inline DigestResult Digest(std::string& query, std::span<const std::string_view> delimiters = {}) {
  return Digest(query.data(), query.size(), delimiters);
}

// Digests with (defaults | add) & ~remove.
DigestResult TweakedDigest(char* query, size_t len, SqlDigestFlags add, SqlDigestFlags remove,
                           std::span<const std::string_view> delimiters = {});
inline DigestResult TweakedDigest(std::string& query, SqlDigestFlags add, SqlDigestFlags remove,
                                  std::span<const std::string_view> delimiters = {}) {
  return TweakedDigest(query.data(), query.size(), add, remove, delimiters);
}

void SetDigestFlags(SqlDigestFlags flags);
SqlDigestFlags DigestFlags();

}  // namespace core::digest::pgsql
