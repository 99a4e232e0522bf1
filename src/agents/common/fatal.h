// fatal.h: the orderly ends of the process. The coded fatal exits (statuses
// 2, 3, 4, 7) and the unexpected-panic path (status 125) each arm a 5-second
// watchdog first, so the process ends with its status even when writing the
// FATAL line blocks (a full disk, a standard error nobody reads).
//
//   int main(int argc, char** argv) {
//     return agents::common::CatchPanic([&] { return run(argc, argv); });
//   }
//   agents::common::Fatalln(3, "API token missing");
#pragma once

#include <exception>
#include "core/source_loc.h"
#include <string_view>

#include "core/format.h"
#include "core/panic.h"

namespace agents::common {

inline constexpr int kPanicExitStatus = core::kPanicExitStatus;

// An exit status together with the position of the call, shown on the FATAL
// line at the SOURCE log level.
struct ExitStatus {
  ExitStatus(int status,  // NOLINT: implicit by design
             core::SourceLoc loc = core::SourceLoc::current())
      : code(status), loc(loc) {}
  int code;
  core::SourceLoc loc;
};

// Arms the watchdog for status.code, writes "[FATAL] pid[N] <text>" through
// the log's line writer when the level is FATAL or more verbose (with the pid
// whatever the level), and exits with status.code.
[[noreturn]] void FatalExit(ExitStatus status, std::string_view text);

// The values joined by blanks, with a line break.
template <typename... A>
[[noreturn]] void Fatalln(ExitStatus status, const A&... values) {
  FatalExit(status, core::Sprintln(values...));
}
template <typename... A>
[[noreturn]] void Fatalf(ExitStatus status, std::string_view format, const A&... args) {
  FatalExit(status, core::Sprintf(format, args...));
}

// The one path for every unexpected end: arms the watchdog for status 125,
// writes the FATAL line with "PANIC:", the panic value and the stack of the
// panicking task (captured where it was thrown), and exits with 125.
[[noreturn]] void PanicExit(std::exception_ptr e, std::string_view where,
                            core::SourceLoc loc = core::SourceLoc::current());

// Makes PanicExit the process's panic path: exceptions escaping tasks, the
// runner's give-up and std::terminate (so also an exception escaping a plain
// std::thread) all end there. Also installs the stack writer that names
// functions, files and lines. Idempotent; CatchPanic calls it.
void InstallPanicHandler();

// Runs the agent's entry; a panic escaping it takes PanicExit.
template <typename F>
auto CatchPanic(F&& body) -> decltype(body()) {
  InstallPanicHandler();
  try {
    return body();
  } catch (...) {
    PanicExit(std::current_exception(), "main");
  }
}

// The stack text of the unexpected-panic line: "[task <name>]" (with " via
// <where>" when the catcher is not the task itself), then one frame a line,
// innermost first.
std::string PanicStackText(const std::exception_ptr& e, std::string_view where = {});

}  // namespace agents::common
