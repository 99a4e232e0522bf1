// task.cc: named threads whose escaping exceptions are panics.
#include "core/task.h"

#include <pthread.h>
#include <unistd.h>

#include "core/finally.h"
#include "core/panic.h"
#include "core/stackprof.h"

namespace core {
namespace {

// Threads not started by StartTask (plain std::threads, library threads) get
// a name that tells them from the main thread in panic reports.
std::string defaultName() {
  pid_t tid = gettid();
  return tid == getpid() ? "main" : "thread-" + std::to_string(tid);
}

thread_local std::string t_name = defaultName();

}  // namespace

Task StartTask(std::string name, std::function<void()> fn) {
  uint64_t prof_id = stackprof::TaskStarted();  // the caller's stack, for task profiles
  // A thread that cannot start (the thread limit) never runs the task, so it
  // leaves the live tasks here: callers that take the failure and try again
  // would otherwise add one that never ends on every try.
  bool started = false;
  Finally unrecord{[&] {
    if (!started) stackprof::TaskEnded(prof_id);
  }};
  Task t(std::thread([name = std::move(name), fn = std::move(fn), prof_id] {
    Finally ended{[prof_id] { stackprof::TaskEnded(prof_id); }};
    t_name = name;
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    try {
      fn();
    } catch (...) {
      HandlePanic(std::current_exception(), name);
    }
  }));
  started = true;
  return t;
}

Error StartTaskError(const std::system_error& e) { return ErrnoError("start task", e.code().value()); }

std::string CurrentTaskName() { return t_name; }

}  // namespace core
