// sensitive.cc: statements that may carry a password.
#include "core/digest/pgsql/sensitive.h"

namespace core::digest::pgsql {
namespace {

bool contains(std::string_view s, std::string_view what) { return s.find(what) != std::string_view::npos; }

}  // namespace

bool QueryTextMayContainSensitiveData(std::string_view verb, std::string_view digest) {
  // PostgreSQL sets passwords through CREATE/ALTER ROLE and their USER aliases;
  // testing only the USER forms would let "ALTER ROLE x PASSWORD '...'" through.
  bool role_or_user;
  if (verb == "alter") {
    role_or_user = contains(digest, "alter user") || contains(digest, "alter role");
  } else if (verb == "create") {
    role_or_user = contains(digest, "create user") || contains(digest, "create role");
  } else {
    return false;
  }
  return role_or_user && contains(digest, "password");
}

}  // namespace core::digest::pgsql
