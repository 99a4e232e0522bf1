// plain_run.cc: whether the processor runs the AVX2 block reader of plain
// stretches (plain_run_avx2.h).
#include "core/digest/plain_run.h"

#include "core/digest/plain_run_avx2.h"

namespace core::digest::internal {

#if defined(__x86_64__)
extern const bool kWideBlocks = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt") && __builtin_cpu_supports("bmi");
}();

namespace wide {

// Defined here, apart from the reader, so that where it runs the compiler
// reads them as memory and not as constants it would rebuild (see kSplatBytes).
constexpr std::array<Splat, kSplatCount> makeSplats() {
  std::array<Splat, kSplatCount> t{};
  for (int i = 0; i < kSplatCount; ++i) {
    for (uint8_t& b : t[i].b) b = static_cast<uint8_t>(kSplatBytes[i]);
  }
  return t;
}
constinit const std::array<Splat, kSplatCount> kWideSplats = makeSplats();

}  // namespace wide
#else
extern const bool kWideBlocks = false;
#endif

}  // namespace core::digest::internal
