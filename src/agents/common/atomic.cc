// atomic.cc: constructors of the shared atomics.
#include "agents/common/atomic.h"

namespace agents::common {

std::shared_ptr<AtomicBool> NewAtomicBool(bool initial) {
  return std::make_shared<AtomicBool>(initial);
}

std::shared_ptr<AtomicUint64> NewAtomicUint64(uint64_t initial) {
  return std::make_shared<AtomicUint64>(initial);
}

}  // namespace agents::common
