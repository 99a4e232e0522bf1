// stackprof.cc: the kit's stack registries for task and wait profiles.
#include "core/stackprof.h"

#include <execinfo.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "core/format.h"

namespace core::stackprof {
namespace internal {
std::atomic<int64_t> g_block_rate{0};
std::atomic<int64_t> g_mutex_fraction{0};
}  // namespace internal

namespace {

// Deep enough to reach the caller's caller's code from inside the kit.
constexpr int kMaxFrames = 32;
// Distinct stacks kept per registry: call sites are few, but a registry fed
// from hot paths must not grow without bound; further stacks are counted
// under one empty stack.
constexpr size_t kMaxStacks = 4096;

using Frames = std::vector<void*>;

// Not inlined, so the frames to skip are always this one and its caller's.
__attribute__((noinline)) Frames capture(int skip) {
  void* buf[kMaxFrames + 8];
  int n = ::backtrace(buf, kMaxFrames + skip);
  if (n <= skip) return {};
  return Frames(buf + skip, buf + n);
}

// A registry of stacks with counts and times.
class Registry {
 public:
  void Add(Frames frames, int64_t count, int64_t nanos) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = by_stack_.find(frames);
    if (it == by_stack_.end() && count < 0) it = by_stack_.find(Frames{});  // counted as overflow
    if (it == by_stack_.end() && count < 0) return;
    if (it == by_stack_.end()) {
      if (by_stack_.size() >= kMaxStacks) frames.clear();
      it = by_stack_.emplace(std::move(frames), StackCount{}).first;
    }
    it->second.count += count;
    it->second.nanos += nanos;
    if (it->second.count == 0) by_stack_.erase(it);
  }
  std::vector<StackCount> Snapshot() const {
    std::vector<StackCount> out;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (const auto& [frames, c] : by_stack_) {
        out.push_back(StackCount{frames, c.count, c.nanos});
      }
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const StackCount& a, const StackCount& b) { return a.count > b.count; });
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::map<Frames, StackCount> by_stack_;  // guarded by mu_
};

// Leaked on purpose: tasks may end while static destructors run.
Registry& creations() {
  static auto* r = new Registry;
  return *r;
}
Registry& live() {
  static auto* r = new Registry;
  return *r;
}
Registry& blocks() {
  static auto* r = new Registry;
  return *r;
}
Registry& mutexes() {
  static auto* r = new Registry;
  return *r;
}

// Task id -> the stack it was counted under. Made on first use (a task may
// start during static initialisation) and never freed.
struct LiveIds {
  std::mutex mu;
  std::map<uint64_t, Frames> ids;  // guarded by mu
  uint64_t next = 0;               // guarded by mu
};
LiveIds& liveIds() {
  static auto* l = new LiveIds;
  return *l;
}

bool sampleWait(int64_t nanos, int64_t rate) {
  if (rate <= 0) return false;
  if (nanos >= rate) return true;
  thread_local std::minstd_rand rng(std::random_device{}());
  return int64_t(rng() % uint64_t(rate)) < nanos;
}

std::atomic<bool> g_task_stacks{false};

}  // namespace

void SetTaskStacks(bool on) { g_task_stacks.store(on, std::memory_order_relaxed); }

uint64_t TaskStarted() {
  Frames frames;
  if (g_task_stacks.load(std::memory_order_relaxed)) {
    frames = capture(/*skip=*/2);  // capture and this function: StartTask's caller stays
  }
  creations().Add(frames, 1, 0);
  live().Add(frames, 1, 0);
  LiveIds& l = liveIds();
  std::lock_guard<std::mutex> lock(l.mu);
  uint64_t id = ++l.next;
  l.ids.emplace(id, std::move(frames));
  return id;
}

void TaskEnded(uint64_t id) {
  Frames frames;
  {
    LiveIds& l = liveIds();
    std::lock_guard<std::mutex> lock(l.mu);
    auto it = l.ids.find(id);
    if (it == l.ids.end()) return;
    frames = std::move(it->second);
    l.ids.erase(it);
  }
  live().Add(std::move(frames), -1, 0);
}

std::vector<StackCount> LiveTasks() { return live().Snapshot(); }
std::vector<StackCount> ThreadCreations() { return creations().Snapshot(); }

int64_t SetBlockRate(int64_t rate_ns) {
  return internal::g_block_rate.exchange(std::max<int64_t>(rate_ns, 0));
}
int64_t SetMutexFraction(int64_t fraction) {
  return internal::g_mutex_fraction.exchange(std::max<int64_t>(fraction, 0));
}

std::vector<StackCount> BlockProfile() { return blocks().Snapshot(); }
std::vector<StackCount> MutexProfile() { return mutexes().Snapshot(); }

namespace internal {

void RecordBlock(std::chrono::steady_clock::duration waited) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(waited).count();
  if (!sampleWait(ns, g_block_rate.load(std::memory_order_relaxed))) return;
  blocks().Add(capture(/*skip=*/2), 1, ns);  // capture and this function
}

void RecordMutex(std::chrono::steady_clock::duration waited) {
  int64_t fraction = g_mutex_fraction.load(std::memory_order_relaxed);
  if (fraction <= 0) return;
  thread_local std::minstd_rand rng(std::random_device{}());
  if (fraction > 1 && rng() % uint64_t(fraction) != 0) return;
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(waited).count();
  // Scaled back up, so the totals estimate all contention, not the sample.
  mutexes().Add(capture(/*skip=*/2), fraction, ns * fraction);
}

}  // namespace internal

std::string WriteText(std::string_view name, const std::vector<StackCount>& stacks,
                      bool with_nanos) {
  int64_t total = 0;
  for (const auto& s : stacks) total += s.count;
  std::string out = Sprintf("%s profile: total %d\n", name, total);
  for (const auto& s : stacks) {
    out += with_nanos ? Sprintf("%d %d @", s.count, s.nanos) : Sprintf("%d @", s.count);
    for (void* f : s.frames) out += Sprintf(" 0x%x", reinterpret_cast<uintptr_t>(f));
    out += '\n';
  }
  std::ifstream maps("/proc/self/maps");
  if (maps) {
    std::ostringstream m;
    m << maps.rdbuf();
    out += "\n" + m.str();
  }
  return out;
}

}  // namespace core::stackprof
