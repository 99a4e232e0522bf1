// keep.h: objects made once and never freed on purpose, told to the leak
// checker so that an address-sanitized run does not report them.
//
// Some objects must outlive every task that may still touch them while the
// process ends (process-wide queues, a test clock an abandoned task still
// waits on), so nothing ever deletes them. Once nothing points at such an
// object any more (it was replaced), the leak checker would report it and
// what it owns; KeepForever marks it as intended.
//
//   static Registry* r = core::KeepForever(new Registry());
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define RR_CORE_KEEP_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define RR_CORE_KEEP_LSAN 1
#endif
#endif

#ifdef RR_CORE_KEEP_LSAN
#include <sanitizer/lsan_interface.h>
#endif

namespace core {

// Returns p. Whatever p owns stays unreported with it.
template <class T>
T* KeepForever(T* p) {
#ifdef RR_CORE_KEEP_LSAN
  if (p != nullptr) __lsan_ignore_object(p);
#endif
  return p;
}

}  // namespace core

#undef RR_CORE_KEEP_LSAN
