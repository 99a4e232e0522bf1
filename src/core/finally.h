// finally.h: runs a function when a scope ends, on every way out, a panic
// unwinding it included (a body the runner restarts must not leave a
// subscription, a queue or a connection behind).
//
//   auto sub = ticker.Subscribe("getSizeMetrics");
//   core::Finally unsubscribe{[&] { sub.Unsubscribe(); }};
#pragma once

namespace core {

// `fn` must not throw: it may run while an exception unwinds.
template <typename F>
struct Finally {
  F fn;
  ~Finally() { fn(); }
};
template <typename F>
Finally(F) -> Finally<F>;

}  // namespace core
