// task.cc: named threads whose escaping exceptions are panics.
#include "core/task.h"

#include <pthread.h>

#include "core/panic.h"

namespace core {
namespace {
thread_local std::string t_name = "main";
}

Task StartTask(std::string name, std::function<void()> fn) {
  return Task(std::thread([name = std::move(name), fn = std::move(fn)] {
    t_name = name;
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    try {
      fn();
    } catch (...) {
      HandlePanic(std::current_exception(), name);
    }
  }));
}

std::string CurrentTaskName() { return t_name; }

}  // namespace core
