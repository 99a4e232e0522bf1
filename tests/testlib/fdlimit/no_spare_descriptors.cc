// no_spare_descriptors.cc: the count of shortages in force, and, in the
// undefined-behaviour sanitizer's build, the pipe its memory probe needs.
#include "testlib/fdlimit/no_spare_descriptors.h"

#include <atomic>

#ifdef RR_SANITIZER_PIPE_PROBE
#include <dlfcn.h>
#include <sys/syscall.h>
#endif

namespace testlib::fdlimit {
namespace {
std::atomic<int> g_shortages{0};
std::atomic<rlim_t> g_normal_limit{0};  // the limit before the outermost scope
}  // namespace

void ShortageBegins(rlim_t normal_limit) {
  if (g_shortages++ == 0) g_normal_limit = normal_limit;
}
void ShortageEnds() { --g_shortages; }

#ifdef RR_SANITIZER_PIPE_PROBE
namespace {

// Whether `caller` lies in the sanitizer's runtime (the object that holds
// its dynamic-type handler).
bool inSanitizer(void* caller) {
  static void* handler = ::dlsym(RTLD_DEFAULT, "__ubsan_handle_dynamic_type_cache_miss");
  Dl_info of_handler{}, of_caller{};
  return handler != nullptr && ::dladdr(handler, &of_handler) != 0 && ::dladdr(caller, &of_caller) != 0 &&
         of_handler.dli_fbase == of_caller.dli_fbase;
}

}  // namespace

// The sanitizer checks an object's dynamic type the first time it meets the
// object's class by writing the head of its vtable into a pipe it opens for
// that (unmapped memory fails there as EFAULT instead of a crash). With no
// descriptor to spare that pipe fails, and the sanitizer reports a sound
// object as one with an "invalid vptr" and ends the test. So its pipe alone
// is opened under the limit as it was before the shortage, for the call:
// every descriptor below the lowered limit is in use, so the pipe gets two
// above it (the free ones need not lie next to each other there, as in a
// death test's child that inherited some), and the sanitizer closes both at
// once. Every other caller's pipe is the system's, and fails as the test
// means it to.
int sanitizerPipe(int fds[2], void* caller) {
  rlimit low{};
  if (g_shortages.load() > 0 && inSanitizer(caller) && ::getrlimit(RLIMIT_NOFILE, &low) == 0 &&
      g_normal_limit.load() > low.rlim_cur) {
    rlimit room = low;
    room.rlim_cur = g_normal_limit.load();
    ::setrlimit(RLIMIT_NOFILE, &room);
    int r = static_cast<int>(::syscall(SYS_pipe2, fds, 0));
    ::setrlimit(RLIMIT_NOFILE, &low);
    return r;
  }
  return static_cast<int>(::syscall(SYS_pipe2, fds, 0));
}
#endif

}  // namespace testlib::fdlimit

#ifdef RR_SANITIZER_PIPE_PROBE
extern "C" int pipe(int fds[2]) noexcept {
  return testlib::fdlimit::sanitizerPipe(fds, __builtin_return_address(0));
}
#endif
