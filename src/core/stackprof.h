// stackprof.h: the runtime profiles that the kit itself can record: where
// tasks were started (live tasks and every thread creation) and sampled waits
// in the kit's channels (blocked sends and receives, contended channel locks).
//
// The profiler (agents/prof) switches wait sampling on for as long as it runs
// and writes these as text; with sampling off a channel pays one relaxed
// atomic load per blocking call.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace core::stackprof {

// One distinct stack (raw return addresses, innermost first) with what was
// counted at it.
struct StackCount {
  std::vector<void*> frames;
  int64_t count = 0;
  int64_t nanos = 0;  // waits only: the time spent in the sampled waits
};

// --- Tasks -----------------------------------------------------------------

// Called by StartTask on the starting thread: records the caller's stack as a
// thread creation and as a live task until TaskEnded(id).
uint64_t TaskStarted();

// Whether TaskStarted records the caller's stack: off until turned on (the
// agent's start-up turns it on when its profiling option asks for a profile
// that shows task stacks, before it starts its own tasks). Off, tasks are
// still counted, all under one empty stack, and no task start unwinds: an
// unwind reads the program's unwind tables and keeps them resident, and
// tasks start during static initialisation, before any option is read.
void SetTaskStacks(bool on);
void TaskEnded(uint64_t id);

// Live tasks, grouped by the stack that started them.
std::vector<StackCount> LiveTasks();
// Every thread creation so far, grouped by stack.
std::vector<StackCount> ThreadCreations();

// --- Waits -----------------------------------------------------------------

// Blocked waits: a wait of d ns is recorded when d >= rate, else with
// probability d/rate (rate 0: off). Returns the previous rate.
int64_t SetBlockRate(int64_t rate_ns);
// Lock contention: one contended acquisition in `fraction` is recorded (0:
// off). Returns the previous fraction.
int64_t SetMutexFraction(int64_t fraction);

std::vector<StackCount> BlockProfile();
std::vector<StackCount> MutexProfile();

namespace internal {
extern std::atomic<int64_t> g_block_rate;
extern std::atomic<int64_t> g_mutex_fraction;
void RecordBlock(std::chrono::steady_clock::duration waited);
void RecordMutex(std::chrono::steady_clock::duration waited);
}  // namespace internal

// Measures one potentially blocking wait when block sampling is on.
class BlockTimer {
 public:
  BlockTimer() : on_(internal::g_block_rate.load(std::memory_order_relaxed) > 0) {
    if (on_) start_ = std::chrono::steady_clock::now();
  }
  ~BlockTimer() {
    if (on_) internal::RecordBlock(std::chrono::steady_clock::now() - start_);
  }
  BlockTimer(const BlockTimer&) = delete;
  BlockTimer& operator=(const BlockTimer&) = delete;

 private:
  bool on_;
  std::chrono::steady_clock::time_point start_;
};

// Takes the lock, timing it when it is contended and mutex sampling is on.
inline std::unique_lock<std::mutex> Lock(std::mutex& mu) {
  if (internal::g_mutex_fraction.load(std::memory_order_relaxed) <= 0) {
    return std::unique_lock<std::mutex>(mu);
  }
  std::unique_lock<std::mutex> lk(mu, std::try_to_lock);
  if (lk.owns_lock()) return lk;
  auto start = std::chrono::steady_clock::now();
  lk.lock();
  internal::RecordMutex(std::chrono::steady_clock::now() - start);
  return lk;
}

// The text form of a profile: a header line "<name> profile: total <count>",
// then one line per stack, most counted first:
//   "<count> @ 0x4f1a2b 0x4f0c11 ..."           (tasks, threadcreate)
//   "<count> <nanos> @ 0x4f1a2b 0x4f0c11 ..."   (block, mutex)
// followed by the process's memory map (the lines of /proc/self/maps), so a
// reader can resolve the addresses offline.
std::string WriteText(std::string_view name, const std::vector<StackCount>& stacks,
                      bool with_nanos);

}  // namespace core::stackprof
