// exit.cc: orderly process exit and the watchdog that forces it.
#include "core/exit.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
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
  // Started with standard input, output or error closed (a shell's "2>&-", a
  // careless supervisor), the first file or socket opened would take that
  // number, and every line meant for standard error would be written into
  // it: the signal relay's pipe read the log's bytes as signals and shut the
  // agent down at start, and a socket would get them as protocol bytes. Each
  // closed one is held by /dev/null instead; open takes the lowest free
  // number, so going in order fills exactly the missing ones.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    int got = ::open("/dev/null", O_RDWR);
    if (got >= 0 && got != fd) ::close(got);  // should not happen; never leave a stray
  }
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
