// no_threads.h: a process at its thread limit, for the scope of one test.
// Threads started while it holds ask for a default stack larger than the
// address space, so every start fails (std::system_error) as it does when the
// process has reached its thread or memory limit; the default comes back at
// the end of the scope.
//
//   testlib::NoThreadCanStart limit;
//   EXPECT_THROW(StartSomething(), std::system_error);
//
// It applies to the whole process: keep the scope to the start under test.
#pragma once

#include <pthread.h>

#include <cstddef>

namespace testlib {

class NoThreadCanStart {
 public:
  NoThreadCanStart() {
    pthread_attr_t attr;
    if (pthread_getattr_default_np(&attr) == 0) {
      pthread_attr_getstacksize(&attr, &before_);
      pthread_attr_destroy(&attr);
    }
    setDefaultStack(std::size_t{1} << 47);
  }
  ~NoThreadCanStart() { Restore(); }
  NoThreadCanStart(const NoThreadCanStart&) = delete;
  NoThreadCanStart& operator=(const NoThreadCanStart&) = delete;

  // Threads may start again (before the end of the scope).
  void Restore() {
    if (before_ != 0) setDefaultStack(before_);
    before_ = 0;
  }

 private:
  static void setDefaultStack(std::size_t n) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, n);
    pthread_setattr_default_np(&attr);
    pthread_attr_destroy(&attr);
  }

  std::size_t before_ = 0;
};

}  // namespace testlib
