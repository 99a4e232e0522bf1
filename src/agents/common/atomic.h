// atomic.h: a flag and a 64-bit value shared between tasks, read and set
// atomically; Set returns the previous value so a caller can tell whether it
// was the one that changed it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace agents::common {

class AtomicBool {
 public:
  explicit AtomicBool(bool initial = false) : v_(initial ? 1 : 0) {}
  bool Get() const { return v_.load() != 0; }
  // Stores the flag; returns the previous one.
  bool Set(bool flag) { return v_.exchange(flag ? 1 : 0) != 0; }

 private:
  std::atomic<uint32_t> v_;
};

class AtomicUint64 {
 public:
  explicit AtomicUint64(uint64_t initial = 0) : v_(initial) {}
  uint64_t Get() const { return v_.load(); }
  // Stores the value; returns the previous one.
  uint64_t Set(uint64_t value) { return v_.exchange(value); }

 private:
  std::atomic<uint64_t> v_;
};

// Shared between the tasks that hold the pointer.
std::shared_ptr<AtomicBool> NewAtomicBool(bool initial);
std::shared_ptr<AtomicUint64> NewAtomicUint64(uint64_t initial);

}  // namespace agents::common
