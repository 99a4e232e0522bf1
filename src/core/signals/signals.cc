// signals.cc: the self-pipe between the signal handler and the signal queue.
#include "core/signals/signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>

#include "core/chan.h"
#include "core/format.h"
#include "core/panic.h"
#include "core/task.h"

namespace core::signals {
namespace {

std::mutex g_mu;
std::optional<Chan<int>> g_queue;  // guarded by g_mu; never closed once made
int g_pipe_write = -1;              // written once before the handler is installed

constexpr int kHandled[] = {SIGINT, SIGTERM};

// Only async-signal-safe calls: write, and errno saved around it. A full pipe
// drops the byte, as a full queue drops the signal.
void onSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  ssize_t n = write(g_pipe_write, &b, 1);
  (void)n;
  errno = saved;
}

void pipeReader(int fd, Chan<int> queue) {
  for (;;) {
    unsigned char b = 0;
    ssize_t n = read(fd, &b, 1);
    if (n == 1) {
      queue.TrySend(static_cast<int>(b));  // the queue holds one; more are dropped
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return;  // the write end never closes; a failing read ends the relay
  }
}

}  // namespace

Latch& Installed() {
  static Latch* l = new Latch();
  return *l;
}

void HandleStandardSignals(const Handler& handler) {
  Chan<int> queue(1);
  {
    std::unique_lock lk(g_mu);
    if (g_queue) {
      lk.unlock();
      Panic("HandleStandardSignals called twice");
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      lk.unlock();
      Panic(Sprintf("signal pipe: %s", ErrnoError("pipe2", errno).text()));
    }
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    g_pipe_write = fds[1];
    g_queue.emplace(queue);
    StartTask("signal-relay", [fd = fds[0], queue] { pipeReader(fd, queue); });
    struct sigaction sa = {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : kHandled) sigaction(sig, &sa, nullptr);
    // The signal mask outlives exec: a parent that blocked these (a thread of
    // a supervisor written with signals blocked, a script runner) hands them
    // on blocked to every thread of the agent, and no stop request would ever
    // be delivered. This task takes them: the kernel hands a process's signal
    // to a thread that does not block it.
    sigset_t handled;
    sigemptyset(&handled);
    for (int sig : kHandled) sigaddset(&handled, sig);
    pthread_sigmask(SIG_UNBLOCK, &handled, nullptr);
  }
  Installed().Set();
  for (;;) {
    auto sig = queue.Receive();
    if (sig) handler(*sig);
  }
}

bool SelfInterrupt() {
  std::lock_guard lk(g_mu);
  if (!g_queue) return false;
  return g_queue->TrySend(SIGINT);
}

std::string SignalText(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return Sprintf("signal %d", sig);
  }
}

}  // namespace core::signals
