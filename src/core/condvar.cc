// condvar.cc: the futex calls behind CondVar.
#include "core/condvar.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>

namespace core {

// The futex word is the atomic itself.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
              std::atomic<uint32_t>::is_always_lock_free);

bool CondVar::waitUntil(std::unique_lock<std::mutex>& lk, const std::chrono::nanoseconds* deadline) {
  // Registered and read under the mutex: a notifier changes the state under
  // that mutex too, so it either comes first (the caller saw the change and
  // did not wait) or finds this waiter counted and bumps seq_ after this read.
  waiters_.fetch_add(1, std::memory_order_seq_cst);
  const uint32_t seq = seq_.load(std::memory_order_seq_cst);
  lk.unlock();
  timespec ts{};
  if (deadline) {
    ts.tv_sec = static_cast<time_t>(deadline->count() / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(deadline->count() % 1'000'000'000);
    if (ts.tv_nsec < 0) {
      ts.tv_sec -= 1;
      ts.tv_nsec += 1'000'000'000;
    }
    if (ts.tv_sec < 0) ts = timespec{};
  }
  // FUTEX_WAIT_BITSET takes an absolute time on CLOCK_MONOTONIC, the steady
  // clock's; EAGAIN (seq_ moved on), EINTR and a wake-up all count as woken.
  long rc = syscall(SYS_futex, reinterpret_cast<uint32_t*>(&seq_), FUTEX_WAIT_BITSET_PRIVATE, seq,
                    deadline ? &ts : nullptr, nullptr, FUTEX_BITSET_MATCH_ANY);
  bool timed_out = rc != 0 && errno == ETIMEDOUT;
  waiters_.fetch_sub(1, std::memory_order_seq_cst);
  lk.lock();
  return !timed_out;
}

void CondVar::wake(bool all) noexcept {
  if (waiters_.load(std::memory_order_seq_cst) == 0) return;
  seq_.fetch_add(1, std::memory_order_seq_cst);
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&seq_), FUTEX_WAKE_PRIVATE, all ? INT_MAX : 1,
          nullptr, nullptr, 0);
}

}  // namespace core
