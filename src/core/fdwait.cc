// fdwait.cc: poll(2) with EINTR handling and a steady deadline.
#include "core/fdwait.h"

#include <poll.h>

#include <cerrno>

namespace core {

// Polls in a loop, working out the time left afresh on each pass, so an interrupted or early wake
// goes on waiting; without a deadline it blocks until an event or an error.
Result<short> WaitFd(int fd, short events, std::optional<SteadyTime> deadline) {
  for (;;) {
    int timeout_ms = -1;
    if (deadline) {
      // Rounded up, so a last fraction of a millisecond is waited out rather than reported as a
      // timeout.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return ErrTimeout();
      timeout_ms = static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
    }
    pollfd p{fd, events, 0};
    int n = poll(&p, 1, timeout_ms);
    if (n > 0) return p.revents;
    if (n == 0) {
      if (!deadline || std::chrono::steady_clock::now() >= *deadline) return ErrTimeout();
      continue;  // woke a little early
    }
    if (errno == EINTR) continue;
    return ErrnoError("poll", errno);
  }
}

}  // namespace core
