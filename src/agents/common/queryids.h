// queryids.h: query ids for statements that have no text of their own, made
// once from fixed texts. Functions rather than globals, so that code running
// during static initialisation never reads them before they are made.
#pragma once

#include <cstdint>

namespace agents::common {

uint64_t UnknownPreparedStatementQueryID();  // "unknown prepared statement"
uint64_t LoginQueryID();                     // "login"
// "malformed query": the query-error sampling filter compares ids with it.
uint64_t MalformedQueryID();
uint64_t EmptyQueryID();  // the empty text

}  // namespace agents::common
