// select.h: wait for whichever of several channel operations or latches is
// ready first, then run that case's action.
//
//   int which = core::Select()
//       .Recv(samples, [&](std::optional<Sample> s) { ... })   // nullopt: closed
//       .Done(ctx.Done(), [&] { ... })
//       .WaitFor(500ms);                                      // -1: timed out
//
// Cases are tried in order starting from a rotating position, so one busy
// channel cannot starve the others.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/chan.h"
#include "core/latch.h"

namespace core {

class Select {
 public:
  template <typename T, typename F>
  Select& Recv(Chan<T> ch, F on_value) {
    cases_.push_back(std::make_unique<RecvCase<T>>(std::move(ch), std::function<void(std::optional<T>)>(std::move(on_value))));
    return *this;
  }
  template <typename T, typename F>
  Select& Send(Chan<T> ch, T value, F on_sent) {
    cases_.push_back(std::make_unique<SendCase<T>>(std::move(ch), std::move(value), std::function<void()>(std::move(on_sent))));
    return *this;
  }
  template <typename F>
  Select& Done(Latch& latch, F on_done) {
    cases_.push_back(std::make_unique<LatchCase>(latch, std::function<void()>(std::move(on_done))));
    return *this;
  }

  // Index of the case that ran.
  int Wait() { return run(std::nullopt); }
  // -1 when the deadline passed first (no action runs).
  int WaitUntil(SteadyTime deadline) { return run(deadline); }
  int WaitFor(Duration d) { return run(AddSaturating(std::chrono::steady_clock::now(), d)); }
  // Runs a ready case if there is one, else returns -1 at once.
  int Poll() { return tryAll(); }

 private:
  struct Case {
    virtual ~Case() = default;
    virtual bool Try() = 0;      // performs the operation if ready
    virtual void Run() = 0;      // the action, run outside any lock
    virtual Waitable& On() = 0;
  };
  template <typename T>
  struct RecvCase : Case {
    RecvCase(Chan<T> c, std::function<void(std::optional<T>)> f)
        : ch(std::move(c)), port(ch), fn(std::move(f)) {}
    bool Try() override {
      got = ch.TryReceive();
      if (got) return true;
      if (!ch.Closed()) return false;
      // Closed: nothing can be queued any more, but a value may have arrived
      // between the two looks.
      got = ch.TryReceive();
      return true;
    }
    void Run() override { fn(std::move(got)); }
    Waitable& On() override { return port; }
    Chan<T> ch;
    typename Chan<T>::Port port;
    std::function<void(std::optional<T>)> fn;
    std::optional<T> got;
  };
  template <typename T>
  struct SendCase : Case {
    SendCase(Chan<T> c, T v, std::function<void()> f)
        : ch(std::move(c)), port(ch), value(std::move(v)), fn(std::move(f)) {}
    bool Try() override { return ch.TrySend(std::move(value)); }
    void Run() override { fn(); }
    Waitable& On() override { return port; }
    Chan<T> ch;
    typename Chan<T>::Port port;
    T value;
    std::function<void()> fn;
  };
  struct LatchCase : Case {
    LatchCase(Latch& l, std::function<void()> f) : latch(l), fn(std::move(f)) {}
    bool Try() override { return latch.IsSet(); }
    void Run() override { fn(); }
    Waitable& On() override { return latch; }
    Latch& latch;
    std::function<void()> fn;
  };

  // Performs the first ready operation without running its action.
  int tryPick() {
    static thread_local size_t rotor = 0;
    size_t n = cases_.size();
    if (n == 0) return -1;
    size_t start = rotor++ % n;
    for (size_t k = 0; k < n; ++k) {
      size_t i = (start + k) % n;
      if (cases_[i]->Try()) return static_cast<int>(i);
    }
    return -1;
  }
  int tryAll() {
    int i = tryPick();
    if (i >= 0) cases_[i]->Run();
    return i;
  }

  int run(std::optional<SteadyTime> deadline) {
    for (;;) {
      int i = tryAll();
      if (i >= 0) return i;
      Waker w;
      for (auto& c : cases_) c->On().AddWaker(&w);
      // Re-check after registering so a change between the try and the
      // registration is not missed.
      // The action runs only once the wakers are gone: while registered,
      // this select counts as a receiver for hand-off senders, and an
      // action that blocks or throws must not leave it counted (or leave a
      // destroyed waker in the channels' lists).
      i = tryPick();
      bool woke = i >= 0 || w.Wait(deadline);
      for (auto& c : cases_) c->On().RemoveWaker(&w);
      if (i >= 0) {
        cases_[i]->Run();
        return i;
      }
      if (!woke) return tryAll();
    }
  }

  std::vector<std::unique_ptr<Case>> cases_;
};

}  // namespace core
