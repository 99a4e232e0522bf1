// queryids.cc: the pseudo-query ids.
#include "agents/common/queryids.h"

#include "core/ident/ident.h"

namespace agents::common {

// The id is computed from its text on the first call and kept in a function-local static, whose
// initialisation is thread-safe. The other functions here work likewise; changing a text changes
// its id.
uint64_t UnknownPreparedStatementQueryID() {
  static const uint64_t id = core::ident::IDFromString("unknown prepared statement");
  return id;
}
uint64_t LoginQueryID() {
  static const uint64_t id = core::ident::IDFromString("login");
  return id;
}
uint64_t MalformedQueryID() {
  static const uint64_t id = core::ident::IDFromString("malformed query");
  return id;
}
uint64_t EmptyQueryID() {
  static const uint64_t id = core::ident::IDFromString("");
  return id;
}

}  // namespace agents::common
