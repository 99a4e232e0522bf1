// task.h: starting tasks (threads) the one way.
//
// StartTask names the thread (what ps and debuggers show) and catches every
// exception at the top: an exception escaping a task is a panic and takes the
// process-ending path of panic.h. Tasks that must survive panics run under the
// panic-tolerant runner, which catches them first.
#pragma once

#include <functional>
#include <string>
#include <system_error>
#include <thread>

#include "core/error.h"

namespace core {

class Task {
 public:
  Task() = default;
  explicit Task(std::thread t) : t_(std::move(t)) {}
  Task(Task&&) = default;
  Task& operator=(Task&& o) {
    if (t_.joinable()) t_.detach();
    t_ = std::move(o.t_);
    return *this;
  }
  // An unjoined task is detached, never terminated.
  ~Task() {
    if (t_.joinable()) t_.detach();
  }
  bool Joinable() const { return t_.joinable(); }
  void Join() {
    if (t_.joinable()) t_.join();
  }
  void Detach() {
    if (t_.joinable()) t_.detach();
  }

 private:
  std::thread t_;
};

// The name is cut to the 15 bytes a Linux thread name holds.
Task StartTask(std::string name, std::function<void()> fn);

// What a StartTask that threw (no thread to be had: the thread or memory
// limit) stands for, for callers that go on without the task: "start task: "
// and the errno's text, its code kept so IsResourceShortage can tell it.
Error StartTaskError(const std::system_error& e);

// The calling thread's task name: the name given to StartTask; "main" on the
// main thread; "thread-<tid>" on any other thread.
std::string CurrentTaskName();

}  // namespace core
