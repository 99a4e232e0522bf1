// uptime.h: whole seconds since the process started, counted by a one-second
// ticker from program start (1 during the first two seconds).
//
// The network layer renews deadlines only when this changes, and the connect
// loop treats a value of at most 300 as the first five minutes after start.
#pragma once

#include <atomic>
#include <cstdint>

namespace core::uptime {

uint32_t GetUptimeSeconds();

// The counter itself, apart from its ticker, so tests can drive it.
class Counter {
 public:
  uint32_t Get() const { return v_.load(std::memory_order_relaxed); }
  // One tick of the one-second ticker. The first is discarded: a counter that
  // reads whole seconds must not count the second it started in.
  void Tick() {
    if (!seen_first_) {
      seen_first_ = true;
      return;
    }
    v_.fetch_add(1, std::memory_order_relaxed);
  }

 private:
  std::atomic<uint32_t> v_{1};
  bool seen_first_ = false;  // only the ticking task touches it
};

}  // namespace core::uptime
