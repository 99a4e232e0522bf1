// polytick.cc: subscriptions, one-slot delivery with dropped counts, and the
// ticker tasks (steady-clock periodic and manual).
#include "core/polytick/polytick.h"

#include <bit>

#include "core/panic.h"
#include "core/select.h"
#include "core/task.h"

namespace core::polytick {
namespace internal {

// The outcomes of the last 32 recorded deliveries, newest in bit 0: 1 for a
// delivery that found the previous tick taken, 0 for a recorded loss.
struct History {
  static constexpr uint32_t kFull = 31;
  uint32_t val = 0;
  uint32_t samples = 0;  // outcomes recorded so far, at most kFull
  void Add(bool success) {
    val = (val << 1) | (success ? 1u : 0u);
    if (samples < kFull) ++samples;
  }
  int PercentSuccess() const { return std::popcount(val) * 100 / 32; }
};

// Every field is guarded by the owning Core's mu, except name (immutable).
struct Sub {
  explicit Sub(std::string n) : name(std::move(n)) {}
  const std::string name;
  Chan<WallTime> ch{1};
  bool started = false;
  bool ch_closed = false;
  bool unsubscribed = false;
  bool nuked_by_lost_ticks = false;
  bool last_tick_lost = false;
  int64_t dropped = 0;
  int64_t period = 1;
  int64_t ticks_to_skip = 0;
  int min_success_pct = 0;  // 0: never closed automatically
  std::optional<History> success;

  // Requires: mu held.
  void closeQueue() {
    if (ch_closed) return;
    ch_closed = true;
    ch.Close();
  }
};

struct Core {
  mutable std::mutex mu;
  std::map<std::string, std::shared_ptr<Sub>, std::less<>> subscribers;
  bool stopped = false;
  bool finish_closed = false;
  int64_t dropped = 0;
  Latch stop_ch;
  Latch finish_ch;
  // Cancelled by Stop, after stop_ch is set.
  std::pair<Context, std::function<void()>> stop_ctx = WithCancel(Context::Background());

  // Requires: mu held.
  void closeAll() {
    for (auto& [name, s] : subscribers) s->closeQueue();
  }
  // Requires: mu held.
  void maybeFinish() {
    if (stopped && !finish_closed && subscribers.empty()) {
      finish_closed = true;
      finish_ch.Set();
    }
  }

  void deliver(WallTime t) {
    std::lock_guard lk(mu);
    for (auto& [name, s] : subscribers) {
      if (!s->started || s->ch_closed) continue;
      if (s->ticks_to_skip != 0) {
        --s->ticks_to_skip;
        continue;
      }
      s->ticks_to_skip = s->period - 1;
      if (s->ch.TryReceive()) {
        ++s->dropped;
        ++dropped;
        // Only the first loss of an unbroken run is recorded: a subscriber
        // that stopped reading altogether (a long query, say) is not closed
        // for it, only one that keeps losing between successes.
        if (s->min_success_pct > 0 && !s->last_tick_lost) {
          s->last_tick_lost = true;
          bool full = s->success->samples >= History::kFull;
          s->success->Add(false);
          if (full && s->success->PercentSuccess() < s->min_success_pct) {
            s->nuked_by_lost_ticks = true;
            s->closeQueue();
            continue;
          }
        }
      } else if (s->min_success_pct > 0) {
        s->last_tick_lost = false;
        s->success->Add(true);
      }
      // The slot is free: only this code, under mu, puts ticks in.
      s->ch.TrySend(t);
    }
  }

  // The task's end: a closed source or Stop.
  void taskEnded() {
    std::lock_guard lk(mu);
    closeAll();
  }
};

}  // namespace internal

using internal::Core;
using internal::Sub;

Chan<WallTime> Subscriber::C() {
  std::lock_guard lk(core_->mu);
  s_->started = true;
  return s_->ch;
}

std::optional<WallTime> Subscriber::Receive() { return C().Receive(); }

const std::string& Subscriber::Name() const { return s_->name; }

void Subscriber::SetPeriod(int64_t period, int64_t phase) {
  std::lock_guard lk(core_->mu);
  bool changed;
  if (period < 1) {
    changed = true;
    s_->period = 0;
    s_->ticks_to_skip = -1;
  } else {
    changed = period != s_->period;
    s_->period = period;
    s_->ticks_to_skip = (phase >= 0 && phase < period) ? period - phase - 1 : 0;
  }
  if (changed && s_->started && !s_->ch_closed) {
    // A tick taken under the old period would arrive off the new phase.
    if (s_->ch.TryReceive() && s_->ticks_to_skip > 0) --s_->ticks_to_skip;
  }
}

void Subscriber::Nuke() {
  std::lock_guard lk(core_->mu);
  s_->closeQueue();
}

void Subscriber::NukeOnDroppedRate(int percent) {
  std::lock_guard lk(core_->mu);
  if (percent >= 1 && percent <= 99) {
    s_->min_success_pct = 100 - percent;
    s_->success.emplace();
  } else {
    s_->min_success_pct = 0;
    s_->success.reset();
  }
  s_->last_tick_lost = false;
}

bool Subscriber::NukedByDroppedRate() const {
  std::lock_guard lk(core_->mu);
  return s_->nuked_by_lost_ticks;
}

void Subscriber::Unsubscribe() {
  std::lock_guard lk(core_->mu);
  if (!s_->unsubscribed) {
    s_->unsubscribed = true;
    core_->subscribers.erase(s_->name);
  }
  s_->closeQueue();
  core_->maybeFinish();
}

int64_t Ticker::Dropped() const {
  std::lock_guard lk(c_->mu);
  return c_->dropped;
}

std::map<std::string, int64_t> Ticker::DroppedDetails() const {
  std::lock_guard lk(c_->mu);
  std::map<std::string, int64_t> out;
  for (auto& [name, s] : c_->subscribers) out[name] = s->dropped;
  out["ticker"] = c_->dropped;
  return out;
}

Subscriber Ticker::subscribe(std::string name, bool dry) {
  auto s = std::make_shared<Sub>(name);
  std::lock_guard lk(c_->mu);
  auto it = c_->subscribers.find(name);
  if (it != c_->subscribers.end()) {
    // The old handle may still call Unsubscribe; marking it keeps that call
    // from deleting the new entry.
    s->dropped = it->second->dropped;
    it->second->unsubscribed = true;
    it->second->closeQueue();
  }
  if (c_->stopped || dry) s->closeQueue();
  c_->subscribers[std::move(name)] = s;
  return Subscriber(c_, std::move(s));
}

Subscriber Ticker::Subscribe(std::string name) { return subscribe(std::move(name), false); }
Subscriber Ticker::DrySubscribe(std::string name) { return subscribe(std::move(name), true); }

bool Ticker::IsSubscribed(std::string_view name) const {
  std::lock_guard lk(c_->mu);
  return c_->subscribers.find(name) != c_->subscribers.end();
}

bool Ticker::IsListening(std::string_view name) const {
  std::lock_guard lk(c_->mu);
  auto it = c_->subscribers.find(name);
  return it != c_->subscribers.end() && it->second->started && !it->second->ch_closed;
}

void Ticker::Stop() {
  {
    std::lock_guard lk(c_->mu);
    if (c_->stopped) return;
    c_->stopped = true;
    c_->stop_ch.Set();
    // The task closes the queues as it ends; closing them here too means a
    // manual ticker whose source already closed (its task gone) still releases
    // subscriptions made since, so shut-down never waits on them.
    c_->closeAll();
    c_->maybeFinish();
  }
  // Outside the lock: cancelling wakes the context's waiters.
  c_->stop_ctx.second();
}

bool Ticker::Stopped() const {
  std::lock_guard lk(c_->mu);
  return c_->stopped;
}

Latch& Ticker::StopCh() const { return c_->stop_ch; }
Latch& Ticker::FinishCh() const { return c_->finish_ch; }
Context Ticker::StopContext() const { return c_->stop_ctx.first; }

Ticker Ticker::WithContext(const Context& ctx) {
  Ticker self = *this;
  StartTask("polytick-ctx", [self, ctx]() mutable {
    Select()
        .Done(ctx.Done(), [&] { self.Stop(); })
        .Done(self.StopCh(), [] {})
        .Wait();
  });
  return *this;
}

void Ticker::Deliver(WallTime t) { c_->deliver(t); }

Ticker New(Duration period, Duration offset) {
  if (period <= Duration::zero()) Panic("non-positive interval for polytick.New");
  auto c = std::make_shared<Core>();
  StartTask("polytick", [c, period, offset] {
    if (offset >= Duration::zero()) {
      // Align once on the wall clock; from then on the steady clock keeps
      // the period, so a clock step does not bunch or skip ticks.
      auto now = std::chrono::duration_cast<Duration>(
          std::chrono::system_clock::now().time_since_epoch());
      Duration rem = now % period;
      Duration wait = rem < offset ? offset - rem : offset + period - rem;
      if (rem == offset) wait = Duration::zero();
      if (c->stop_ch.WaitFor(wait)) return c->taskEnded();
    }
    if (c->stop_ch.IsSet()) return c->taskEnded();
    SteadyTime next = std::chrono::steady_clock::now();
    if (offset >= Duration::zero()) c->deliver(std::chrono::system_clock::now());
    next += period;
    for (;;) {
      if (c->stop_ch.WaitUntil(next)) return c->taskEnded();
      c->deliver(std::chrono::system_clock::now());
      // A late wake-up (a suspended machine) skips the missed ticks rather
      // than delivering them in a burst.
      SteadyTime now = std::chrono::steady_clock::now();
      next += period;
      if (next <= now) next += ((now - next) / period + 1) * period;
    }
  });
  return Ticker(std::move(c));
}

Ticker NewManual(Chan<WallTime> source) {
  auto c = std::make_shared<Core>();
  StartTask("polytick", [c, source] {
    for (;;) {
      bool more = true;
      Select()
          .Recv(source,
                [&](std::optional<WallTime> t) {
                  if (t) {
                    c->deliver(*t);
                  } else {
                    more = false;
                  }
                })
          .Done(c->stop_ch, [&] { more = false; })
          .Wait();
      if (!more) return c->taskEnded();
    }
  });
  return Ticker(std::move(c));
}

}  // namespace core::polytick
