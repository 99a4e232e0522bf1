// signals.h: the process's one signal queue. The interrupt (SIGINT) and the
// service manager's stop (SIGTERM) take the same path: a signal handler that
// only writes the number to a pipe, a task that moves it into a queue with
// room for one, and the caller of HandleStandardSignals, which hands each
// signal to its handler on its own task. No work runs inside the handler.
//
// Until HandleStandardSignals installs the handler, both signals keep their
// default action (the process ends at once).
#pragma once

#include <functional>
#include <string>

#include "core/latch.h"

namespace core::signals {

using Handler = std::function<void(int sig)>;

// Creates the queue, installs the handler for SIGINT and SIGTERM, then calls
// `handler` with every signal taken from the queue, on the calling task.
// Never returns. A second call panics with "HandleStandardSignals called twice".
[[noreturn]] void HandleStandardSignals(const Handler& handler);

// Puts SIGINT into the queue without waiting: true when it was put in; false
// before HandleStandardSignals made the queue, or while it holds a signal.
bool SelfInterrupt();

// Set once the handler is installed: from then on SIGINT and SIGTERM go to
// the queue.
Latch& Installed();

// The signal's name as the exit line and the shut-down event write it:
// "interrupt", "terminated", else "signal N".
std::string SignalText(int sig);

}  // namespace core::signals
