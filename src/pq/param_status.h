// param_status.h: the server parameters that value encoding and decoding need,
// kept per connection from the server's ParameterStatus messages.
#pragma once

#include <cstdint>

#include "sql/time.h"

namespace pq {

struct ParameterStatus {
  // major * 10000 + minor * 100 + patch; 0 until the server reports a
  // three-part version.
  int64_t server_version = 0;
  // The session's time zone (the TimeZone parameter), or nullptr when the
  // name did not resolve.
  const sql::Location* current_location = nullptr;
};

}  // namespace pq
