// context.cc: cancellation trees and deadline timers.
#include "core/context.h"

#include <mutex>
#include <vector>

namespace core {

struct Context::State {
  std::mutex mu;
  Latch done;
  std::optional<Error> err;
  std::optional<SteadyTime> deadline;
  std::vector<std::weak_ptr<State>> children;
  std::weak_ptr<State> parent;
  std::shared_ptr<TimerHandle> timer;

  void cancel(const Error& e) {
    std::vector<std::weak_ptr<State>> kids;
    std::shared_ptr<TimerHandle> t;
    {
      std::lock_guard lk(mu);
      if (err) return;
      err = e;
      kids.swap(children);
      t = std::move(timer);
    }
    done.Set();
    if (t) t->Stop();
    for (auto& k : kids) {
      if (auto c = k.lock()) c->cancel(e);
    }
  }
};

Context Context::Background() {
  static auto* bg = new Context(std::make_shared<State>());  // never cancelled, never freed
  return *bg;
}

bool Context::IsBackground() const {
  // Compared by address, without copying Background() (an atomic count pair):
  // the pool and the database client ask this once per query.
  static const State* const bg = Background().s_.get();
  return s_.get() == bg;
}

Latch& Context::Done() const { return s_->done; }

std::optional<Error> Context::Err() const {
  std::lock_guard lk(s_->mu);
  return s_->err;
}

std::optional<SteadyTime> Context::Deadline() const {
  std::lock_guard lk(s_->mu);
  return s_->deadline;
}

void Context::CancelWith(const Error& err) const { s_->cancel(err); }

Context Context::child(const Context& parent) {
  auto s = std::make_shared<State>();
  s->parent = parent.s_;
  {
    std::lock_guard lk(parent.s_->mu);
    s->deadline = parent.s_->deadline;
    if (!parent.s_->err) {
      auto& kids = parent.s_->children;
      // Drop children that are gone so a long-lived parent does not grow.
      std::erase_if(kids, [](auto& w) { return w.expired(); });
      kids.push_back(s);
      return Context(s);
    }
  }
  s->cancel(*parent.Err());
  return Context(s);
}

std::pair<Context, std::function<void()>> WithCancel(const Context& parent) {
  Context c = Context::child(parent);
  std::weak_ptr<Context::State> w = c.s_;
  return {c, [w] {
            if (auto s = w.lock()) s->cancel(ErrCanceled());
          }};
}

std::pair<Context, std::function<void()>> WithDeadline(const Context& parent, SteadyTime deadline,
                                                       Clock& clock) {
  auto [c, cancel] = WithCancel(parent);
  {
    std::lock_guard lk(c.s_->mu);
    if (c.s_->deadline && *c.s_->deadline <= deadline) return {c, cancel};
    c.s_->deadline = deadline;
  }
  // Compared before subtracting: a deadline as far back as a duration goes
  // (now plus the shortest one) minus a later reading wraps round to the far
  // future, and such a context would never end.
  const SteadyTime now = clock.Steady();
  if (deadline <= now) {
    c.s_->cancel(ErrDeadlineExceeded());
    return {c, cancel};
  }
  Duration left = deadline - now;
  std::weak_ptr<Context::State> w = c.s_;
  auto t = clock.AfterFunc(left, [w] {
    if (auto s = w.lock()) s->cancel(ErrDeadlineExceeded());
  });
  {
    std::lock_guard lk(c.s_->mu);
    if (!c.s_->err) {
      c.s_->timer = std::move(t);
      return {c, cancel};
    }
  }
  t->Stop();
  return {c, cancel};
}

std::pair<Context, std::function<void()>> WithTimeout(const Context& parent, Duration d,
                                                      Clock& clock) {
  return WithDeadline(parent, AddSaturating(clock.Steady(), d), clock);
}

bool SleepFor(const Context& ctx, Duration d, Clock& clock) {
  if (ctx.IsDone()) return false;
  if (d <= Duration::zero()) return true;
  auto fired = std::make_shared<Latch>();
  auto t = clock.AfterFunc(d, [fired] { fired->Set(); });
  Waker w;
  fired->AddWaker(&w);
  ctx.Done().AddWaker(&w);
  while (!fired->IsSet() && !ctx.IsDone()) w.Wait(std::nullopt);
  fired->RemoveWaker(&w);
  ctx.Done().RemoveWaker(&w);
  if (fired->IsSet()) return true;
  t->Stop();
  return false;
}

}  // namespace core
