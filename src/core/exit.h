// exit.h: the only ways this process ends.
//
// Every exit flushes standard output and error and calls _exit: never
// std::exit while other threads run, since static destructors would race them.
// A watchdog forces the same status after a delay when the orderly path hangs
// (a blocked standard error, a stuck lock).
#pragma once

#include "core/clock.h"

namespace core {

// Flushes stdout and stderr, then _exit(status).
[[noreturn]] void Exit(int status);

// After d, _exit(status) without flushing. Returns at once; arming twice is
// harmless (the first to fire wins).
void ArmWatchdog(int status, Duration d);

// The coded fatal exits: arms the 5-second watchdog, then Exit(status).
inline constexpr Duration kExitWatchdog = std::chrono::seconds(5);
[[noreturn]] void ExitWithWatchdog(int status);

// Opens /dev/null on whichever of standard input, output and error is closed,
// ignores SIGPIPE (a closed socket must be an error value, not a signal) and
// SIGXFSZ (a write past the file-size limit likewise), unblocks SIGALRM (the
// watchdog's fallback) and SIGPROF (the CPU profiler's samples) should the
// parent have blocked them, gives tasks started
// from then on stacks of at least 8 MiB whatever the stack limit, and routes
// std::terminate to the panic path. Call once at the top of main, before
// anything opens a file or socket.
void InitProcess();

}  // namespace core
