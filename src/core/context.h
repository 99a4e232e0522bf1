// context.h: cancellation and deadlines carried through an operation.
//
// A Context is a handle; copies share state. Cancelling a context cancels its
// children, never its parent. Done() is a latch set on cancellation; Err() is
// "context canceled" or "context deadline exceeded" (the sentinels of
// core/error.h) once done.
//
//   auto [ctx, cancel] = core::WithTimeout(parent, 2s);
//   ... core::Select().Recv(ch, ...).Done(ctx.Done(), ...).Wait();
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "core/clock.h"
#include "core/error.h"
#include "core/latch.h"

namespace core {

class Context {
 public:
  // Never done.
  static Context Background();
  // True for Background() itself (not for its children): such a context can
  // never end, so a waiter need not watch it.
  bool IsBackground() const;

  Latch& Done() const;
  bool IsDone() const { return Done().IsSet(); }
  std::optional<Error> Err() const;
  std::optional<SteadyTime> Deadline() const;

  // Cancels with the given error (used by the cancel functions).
  void CancelWith(const Error& err) const;

 private:
  struct State;
  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context&, SteadyTime, Clock&);
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  static Context child(const Context& parent);
  std::shared_ptr<State> s_;
};

// The returned function cancels the child (idempotent, safe from any thread).
std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
// The deadline is on `clock`'s steady time.
std::pair<Context, std::function<void()>> WithDeadline(const Context& parent, SteadyTime deadline,
                                                       Clock& clock = RealClock());
std::pair<Context, std::function<void()>> WithTimeout(const Context& parent, Duration d,
                                                      Clock& clock = RealClock());

// Waits d on `clock`, or until ctx is done. False when ctx ended the wait.
bool SleepFor(const Context& ctx, Duration d, Clock& clock = RealClock());

}  // namespace core
