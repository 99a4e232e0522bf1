// retry.h: the waits between repeated attempts at something that may take a
// while to become possible (credentials appearing in the service, a server
// coming up): quick at first, then about once a minute.
#pragma once

#include "core/duration.h"

namespace agents::common {

// The wait after the n-th failure (counting from 0): 5, 10, 30 and 61 s, and
// 61 s from n = 4 on; 0 for a negative n, so a caller counting attempts from
// 0 asks for NextRetryDelay(attempt - 1) and starts at once.
core::Duration NextRetryDelay(int64_t n);

}  // namespace agents::common
