// gritwise.h: Run, the panic-tolerant runner. It calls a function in the
// calling task and, when the function panics (an exception escapes it),
// absorbs the panic and calls it again, until the smoothed panic rate has
// stayed above a limit for longer than a time-out. Then it gives up: the
// process ends through the unexpected-panic path with status 125 and the line
// "giving up after N errors at R/sec since T".
//
//   gritwise::Run([&] { sendLoop(queue); },
//                 gritwise::RunOptions{.RateLimit = 1, .Timeout = 5s, .PrintStack = true,
//                                      .Logger = [](const std::string& s) { logging::Warnln(s); }});
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/clock.h"

namespace gritwise {

// Absorbed panics logged with their stacks in any one second, at most; the
// rest of that second's panics are counted in one line. A function that
// panics on every start would otherwise write thousands of stacks a second
// until the give-up, and the log rotation would push every older line out.
inline constexpr int kLoggedPanicsPerSecond = 3;

struct RunOptions {
  // Highest acceptable smoothed rate, in panics per second; 0 means 1.
  double RateLimit = 0;
  // How long the rate may stay above the limit, and the age (in seconds) of
  // the moving average; 0 means 1 second.
  core::Duration Timeout{};
  // Pause after a panic before the function is called again.
  core::Duration RetryDelay{};
  // Log each absorbed panic with its stack (within kLoggedPanicsPerSecond).
  bool PrintStack = false;
  // Where those lines go; absent: a plain dated line on standard error.
  std::function<void(const std::string&)> Logger;
  // The clock of the panic times and the pause; absent: the real clock.
  core::Clock* Clock = nullptr;
};

// Runs fn until it returns normally and returns the number of panics
// absorbed; or gives up and never returns. Without options the limits are 1
// panic per second for 1 second, with no pause and no logging.
int64_t Run(const std::function<void()>& fn, std::optional<RunOptions> opts = std::nullopt);

// The default limits, with each absorbed panic logged at WARN with its stack.
// For the tasks that run on the default limits for good (the fault tracker's,
// and the aggregator sender and IPC link when no starter is given): without
// the log, a task that panics and restarts at a rate under the limit would
// never give up and never be seen, its work silently undone at every panic.
RunOptions LoggedDefaults();

}  // namespace gritwise
