// exit.cc: orderly process exit and the watchdog that forces it.
#include "core/exit.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <new>
#include <system_error>
#include <thread>

#include "core/panic.h"

namespace core {

void Exit(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

namespace {

volatile sig_atomic_t g_alarm_status = 0;

void alarmExit(int) { _exit(g_alarm_status); }

// The watchdog without a thread of its own: the process's real-time alarm,
// whose handler only ends the process. Used when no thread can be started
// (the process is at its thread limit, or out of memory), which is just when
// the exits that arm a watchdog are reached: a panic from a failed thread
// start must still end with its status and report, not abort in the reporter.
void armAlarm(int status, Duration d) {
  auto secs = std::chrono::ceil<std::chrono::seconds>(d).count();
  unsigned want = secs < 1 ? 1u : static_cast<unsigned>(secs);
  unsigned left = ::alarm(0);
  if (left != 0 && left <= want) {  // an earlier one fires first: it wins
    ::alarm(left);
    return;
  }
  g_alarm_status = status;
  struct sigaction sa = {};
  sa.sa_handler = alarmExit;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGALRM, &sa, nullptr);
  ::alarm(want);
}

// Tasks take their stack size from the stack limit the process started with
// (ulimit -s). The walks over outside input (plans, documents, statements)
// are bounded in depth for the usual 8 MiB; under a smaller limit the deepest
// input they accept (a plan nested a few hundred nodes deep) overflowed a
// task's stack. Tasks get at least that much; only the pages a task touches
// are ever backed by memory.
constexpr size_t kMinTaskStack = size_t{8} << 20;

void raiseTaskStacks() {
  pthread_attr_t attr;
  if (pthread_getattr_default_np(&attr) != 0) return;
  size_t size = 0;
  if (pthread_attr_getstacksize(&attr, &size) == 0 && size < kMinTaskStack &&
      pthread_attr_setstacksize(&attr, kMinTaskStack) == 0) {
    pthread_setattr_default_np(&attr);
  }
  pthread_attr_destroy(&attr);
}

}  // namespace

void ArmWatchdog(int status, Duration d) {
  try {
    std::thread([status, d] {
      std::this_thread::sleep_for(d);
      _exit(status);
    }).detach();
  } catch (const std::system_error&) {
    armAlarm(status, d);
  } catch (const std::bad_alloc&) {
    armAlarm(status, d);
  }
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
  // The signal mask outlives exec, and every thread started from here takes
  // this one's. A parent that blocked SIGALRM would leave the alarm that
  // forces a coded exit when no watchdog thread can start pending for good:
  // a stuck exit path then held the process instead of ending it. The CPU
  // profiler samples on SIGPROF, which the kernel hands to the thread that
  // spent the time only when that thread takes it; else to one that does
  // (the profiler unblocks it in the thread that starts it, which sleeps),
  // and a profile the service asked for came back all but empty, with none
  // of the time spent in it.
  sigset_t taken;
  sigemptyset(&taken);
  sigaddset(&taken, SIGALRM);
  sigaddset(&taken, SIGPROF);
  pthread_sigmask(SIG_UNBLOCK, &taken, nullptr);
  // A file that reaches the process's file-size limit (ulimit -f, a service
  // manager's limit) must fail the write with EFBIG like a full disk does,
  // not kill the agent: its log and query log lose the line and go on.
  signal(SIGXFSZ, SIG_IGN);
  raiseTaskStacks();
  std::set_terminate([] {
    HandlePanic(std::current_exception(), "terminate");
  });
}

}  // namespace core
