// exit.cc: orderly process exit and the watchdog that forces it.
#include "core/exit.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <thread>

#include "core/panic.h"

namespace core {

void Exit(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

void ArmWatchdog(int status, Duration d) {
  std::thread([status, d] {
    std::this_thread::sleep_for(d);
    _exit(status);
  }).detach();
}

void ExitWithWatchdog(int status) {
  ArmWatchdog(status, kExitWatchdog);
  Exit(status);
}

void InitProcess() {
  signal(SIGPIPE, SIG_IGN);
  // A file that reaches the process's file-size limit (ulimit -f, a service
  // manager's limit) must fail the write with EFBIG like a full disk does,
  // not kill the agent: its log and query log lose the line and go on.
  signal(SIGXFSZ, SIG_IGN);
  std::set_terminate([] {
    HandlePanic(std::current_exception(), "terminate");
  });
}

}  // namespace core
