// sensitive.cc: statements that may carry a password.
#include "core/digest/pgsql/sensitive.h"

#include <initializer_list>

#include "core/ascii.h"

namespace core::digest::pgsql {
namespace {

bool contains(std::string_view s, std::string_view what) { return s.find(what) != std::string_view::npos; }

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Whether the statement whose digest starts at s creates or alters a role or
// user. A comment between the two words leaves them joined in the digest
// ("ALTER/**/ROLE" gives "alterrole"), which the server still reads as two.
bool roleStatement(std::string_view s) {
  for (std::string_view verb : {"alter", "create"}) {
    if (!startsWith(s, verb)) continue;
    s.remove_prefix(verb.size());
    if (startsWith(s, " ")) s.remove_prefix(1);
    return startsWith(s, "user") || startsWith(s, "role");
  }
  return false;
}

// Statements whose string arguments are connection strings.
bool takesConnectionString(std::string_view digest) {
  return contains(digest, "primary_conninfo") || contains(digest, " connection ?") || contains(digest, "dblink");
}

bool containsFold(std::string_view s, std::string_view lower_word) {
  for (size_t i = 0; i + lower_word.size() <= s.size(); ++i) {
    if (EqualFoldAscii(s.substr(i, lower_word.size()), lower_word)) return true;
  }
  return false;
}

// "scheme://user:password@": a ':' then an '@' in the part after "://" that
// ends at the first '/', quote or white space.
bool urlWithPassword(std::string_view text) {
  for (size_t i = text.find("://"); i != std::string_view::npos; i = text.find("://", i + 3)) {
    bool colon = false;
    for (size_t j = i + 3; j < text.size(); ++j) {
      const char c = text[j];
      if (c == '/' || c == '\'' || c == '"' || IsAsciiSpace(c)) break;
      if (c == ':') colon = true;
      if (c == '@') {
        if (colon) return true;
        break;
      }
    }
  }
  return false;
}

}  // namespace

bool QueryTextMayContainSensitiveData(std::string_view verb, std::string_view digest, std::string_view text) {
  if (QueryTextMayContainSensitiveData(verb, digest)) return true;
  return takesConnectionString(digest) && (containsFold(text, "password") || urlWithPassword(text));
}

bool QueryTextMayContainSensitiveData(std::string_view verb, std::string_view digest) {
  if (!contains(digest, "password")) return false;
  // PostgreSQL sets passwords through CREATE/ALTER ROLE and their USER aliases;
  // testing only the USER forms would let "ALTER ROLE x PASSWORD '...'" through.
  if (verb == "alter") {
    if (contains(digest, "alter user") || contains(digest, "alter role")) return true;
  } else if (verb == "create") {
    if (contains(digest, "create user") || contains(digest, "create role")) return true;
  } else if (roleStatement(verb)) {
    return true;
  }
  // The verb is that of the first statement only: a password set by a later
  // one ("BEGIN; ALTER ROLE x PASSWORD '...'; COMMIT") is in the text too.
  for (size_t i = digest.find(';'); i != std::string_view::npos; i = digest.find(';', i + 1)) {
    std::string_view next = digest.substr(i + 1);
    while (startsWith(next, " ")) next.remove_prefix(1);
    if (roleStatement(next)) return true;
  }
  return false;
}

}  // namespace core::digest::pgsql
