// fdwait.h: waiting on a socket or pipe with a deadline. Interrupted waits are
// resumed with the time that is left, so a signal never shortens a timeout.
#pragma once

#include <optional>

#include "core/clock.h"
#include "core/result.h"

namespace core {

// Waits until fd has one of `events` (POLLIN, POLLOUT). Returns the revents,
// core::ErrTimeout() at the deadline, or the poll error.
Result<short> WaitFd(int fd, short events, std::optional<SteadyTime> deadline);

}  // namespace core
