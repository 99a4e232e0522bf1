// plain_run.cc: whether the processor runs the AVX2 block reader of plain
// stretches (plain_run_avx2.h).
#include "core/digest/plain_run.h"

namespace core::digest::internal {

#if defined(__x86_64__)
extern const bool kWideBlocks = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt") && __builtin_cpu_supports("bmi");
}();
#else
extern const bool kWideBlocks = false;
#endif

}  // namespace core::digest::internal
