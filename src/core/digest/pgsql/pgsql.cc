// pgsql.cc: the PostgreSQL default flags and the digests made with them.
#include "core/digest/pgsql/pgsql.h"

#include <atomic>

namespace core::digest::pgsql {
namespace {

// Each digest loads this once, so a concurrent SetDigestFlags applies to a whole digest or not at
// all.
std::atomic<SqlDigestFlags> default_flags{kDefaultFlags};

}  // namespace

DigestResult Digest(char* query, size_t len, std::span<const std::string_view> delimiters) {
  return core::digest::Digest(query, len, default_flags.load(std::memory_order_relaxed), delimiters);
}

DigestResult TweakedDigest(char* query, size_t len, SqlDigestFlags add, SqlDigestFlags remove,
                           std::span<const std::string_view> delimiters) {
  // Removal comes last, so a bit in both sets ends up clear: 0x4014 with add 0xC000 and remove
  // 0x4000 gives 0x8014.
  const SqlDigestFlags flags = (default_flags.load(std::memory_order_relaxed) | add) & ~remove;
  return core::digest::Digest(query, len, flags, delimiters);
}

// Replaces the whole set; a caller changing one bit must start from DigestFlags(), and that pair
// is not atomic.
void SetDigestFlags(SqlDigestFlags flags) { default_flags.store(flags, std::memory_order_relaxed); }
SqlDigestFlags DigestFlags() { return default_flags.load(std::memory_order_relaxed); }

}  // namespace core::digest::pgsql
