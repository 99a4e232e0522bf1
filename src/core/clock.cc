// clock.cc: the real clock with its timer thread, and the fake clock for tests.
#include "core/clock.h"

#include <algorithm>
#include <map>
#include <thread>

#include "core/condvar.h"

namespace core {
namespace {

// One thread runs every real timer. It is never joined: the process leaves
// through _exit, and a detached thread must not touch destroyed statics, so the
// service itself is never destroyed.
class TimerService {
 public:
  struct Entry : TimerHandle {
    TimerService* svc;
    std::function<void()> fn;
    bool done = false;  // guarded by svc->mu_
    std::multimap<SteadyTime, std::shared_ptr<Entry>>::iterator it;
    bool Stop() override { return svc->stop(this); }
  };

  std::shared_ptr<TimerHandle> add(Duration d, std::function<void()> fn) {
    auto e = std::make_shared<Entry>();
    e->svc = this;
    e->fn = std::move(fn);
    bool earliest;
    {
      std::lock_guard lk(mu_);
      if (!started_) {
        // Marked only once the thread runs: a start that fails (the thread
        // limit) throws to this caller, and the next timer tries again, rather
        // than every later timer waiting for a thread that never came.
        std::thread([this] { loop(); }).detach();
        started_ = true;
      }
      e->it = queue_.emplace(AddSaturating(std::chrono::steady_clock::now(), d), e);
      // Most timers are query and poll deadlines that are stopped long before
      // they are due, behind one due sooner: the thread, already waiting for
      // that sooner one (or running a callback, after which it looks again),
      // is woken only by a timer that goes first. (An equal due time is
      // placed after the ones already queued.)
      earliest = e->it == queue_.begin();
    }
    // Notified once mu_ is free, so the thread does not wake only to block on it.
    if (earliest) cv_.notify_one();
    return e;
  }

 private:
  bool stop(Entry* e) {
    std::lock_guard lk(mu_);
    if (e->done) return false;
    e->done = true;
    queue_.erase(e->it);
    return true;
  }

  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto first = queue_.begin();
      // Copy the due time: a Stop on another thread may erase the entry while
      // this thread waits.
      const SteadyTime due = first->first;
      if (due > std::chrono::steady_clock::now()) {
        cv_.wait_until(lk, due);
        continue;
      }
      auto e = first->second;
      queue_.erase(first);
      e->done = true;
      auto fn = std::move(e->fn);
      lk.unlock();
      fn();
      lk.lock();
    }
  }

  std::mutex mu_;
  CondVar cv_;
  bool started_ = false;
  std::multimap<SteadyTime, std::shared_ptr<Entry>> queue_;
};

class RealClockImpl : public Clock {
 public:
  WallTime Now() const override { return std::chrono::system_clock::now(); }
  SteadyTime Steady() const override { return std::chrono::steady_clock::now(); }
  std::shared_ptr<TimerHandle> AfterFunc(Duration d, std::function<void()> fn) override {
    return svc_->add(d, std::move(fn));
  }

 private:
  TimerService* svc_ = new TimerService;  // never destroyed, see TimerService
};

}  // namespace

Clock& RealClock() {
  static auto* clock = new RealClockImpl;  // never destroyed: timers may outlive main
  return *clock;
}

struct FakeClock::Pending : TimerHandle {
  FakeClock* clock;
  SteadyTime due;
  uint64_t seq;
  std::function<void()> fn;
  bool done = false;  // guarded by clock->mu_
  bool Stop() override {
    std::lock_guard lk(clock->mu_);
    if (done) return false;
    done = true;
    auto& t = clock->timers_;
    t.erase(std::remove_if(t.begin(), t.end(), [this](auto& p) { return p.get() == this; }),
            t.end());
    return true;
  }
};

FakeClock::FakeClock(WallTime start)
    : wall_(start), steady_(SteadyTime(std::chrono::hours(1000))) {}

WallTime FakeClock::Now() const {
  std::lock_guard lk(mu_);
  return wall_;
}

SteadyTime FakeClock::Steady() const {
  std::lock_guard lk(mu_);
  return steady_;
}

std::shared_ptr<TimerHandle> FakeClock::AfterFunc(Duration d, std::function<void()> fn) {
  auto p = std::make_shared<Pending>();
  p->clock = this;
  p->fn = std::move(fn);
  std::lock_guard lk(mu_);
  p->due = AddSaturating(steady_, std::max(d, Duration::zero()));
  p->seq = seq_++;
  timers_.push_back(p);
  return p;
}

void FakeClock::Advance(Duration d) {
  SteadyTime target;
  {
    std::lock_guard lk(mu_);
    target = AddSaturating(steady_, d);
  }
  for (;;) {
    std::shared_ptr<Pending> next;
    {
      std::lock_guard lk(mu_);
      for (auto& p : timers_) {
        if (p->due <= target && (!next || p->due < next->due ||
                                 (p->due == next->due && p->seq < next->seq))) {
          next = p;
        }
      }
      if (!next) {
        wall_ += target - steady_;
        steady_ = target;
        return;
      }
      wall_ += next->due - steady_;
      steady_ = std::max(steady_, next->due);
      next->done = true;
      timers_.erase(std::find(timers_.begin(), timers_.end(), next));
    }
    next->fn();
  }
}

void FakeClock::SetWall(WallTime t) {
  std::lock_guard lk(mu_);
  wall_ = t;
}

size_t FakeClock::PendingTimers() const {
  std::lock_guard lk(mu_);
  return timers_.size();
}

}  // namespace core
