// chan.h: Chan<T>, the bounded queue between tasks.
//
// A Chan is a handle: copies refer to the same queue. A task that sends or
// receives on a queue that the task at the other end may drop keeps a copy of
// its own, never a reference or pointer to the other's handle: each operation
// wakes the other side only after letting go of the lock (see push), so a
// receiver can take the value, return and free its handle while Send is still
// at work on it. A copy keeps the queue alive until Send returns.
//
// Capacity 1..kMaxCapacity (65536) buffers that many values; capacity 0 is a
// hand-off, where a send completes only when a receiver is waiting for it.
// Close is idempotent; after it sends fail and receivers drain what is
// buffered, then get nothing.
//
//   core::Chan<Sample> metrics(400);
//   metrics.Send(std::move(s));              // waits while full
//   while (auto s = metrics.Receive()) ...   // ends once closed and drained
#pragma once

#include <cassert>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/clock.h"
#include "core/condvar.h"
#include "core/stackprof.h"
#include "core/waker.h"

namespace core {

enum class RecvStatus { kOk, kClosed, kTimeout, kEmpty };

template <typename T>
class Chan {
 public:
  static constexpr size_t kMaxCapacity = 1 << 16;

  explicit Chan(size_t capacity = 0) : s_(std::make_shared<State>()) {
    assert(capacity <= kMaxCapacity);
    s_->cap = capacity;
  }

  // Waits for room (or, at capacity 0, for a receiver). False if the channel is
  // closed before the value could be queued; the value is then dropped.
  bool Send(T value) {
    {
      auto lk = stackprof::Lock(s_->mu);
      if (!s_->closed && !hasRoom()) {
        stackprof::BlockTimer blocked;  // sampled for block profiles
        s_->not_full.wait(lk, [&] { return s_->closed || hasRoom(); });
      }
      if (s_->closed) return false;
      push(std::move(value));
    }
    s_->not_empty.notify_one();
    return true;
  }

  // As Send, giving up at the deadline. kTimeout leaves `value` untouched.
  RecvStatus SendUntil(T& value, SteadyTime deadline) {
    {
      std::unique_lock lk(s_->mu);
      if (!s_->not_full.wait_until(lk, deadline, [&] { return s_->closed || hasRoom(); })) {
        return RecvStatus::kTimeout;
      }
      if (s_->closed) return RecvStatus::kClosed;
      push(std::move(value));
    }
    s_->not_empty.notify_one();
    return RecvStatus::kOk;
  }

  // Queues the value only if there is room now. The value is moved from only
  // on success.
  template <typename U>
  bool TrySend(U&& value) {
    {
      std::lock_guard lk(s_->mu);
      if (s_->closed || !hasRoom()) return false;
      push(T(std::forward<U>(value)));
    }
    s_->not_empty.notify_one();
    return true;
  }

  // Waits for a value; nothing once closed and drained.
  std::optional<T> Receive() {
    auto lk = stackprof::Lock(s_->mu);
    ++s_->receivers;
    s_->not_full.notify_one();  // a hand-off sender may now proceed
    if (!s_->closed && s_->q.empty()) {
      stackprof::BlockTimer blocked;  // sampled for block profiles
      s_->not_empty.wait(lk, [&] { return s_->closed || !s_->q.empty(); });
    }
    --s_->receivers;
    auto v = pop();
    lk.unlock();
    if (v) s_->not_full.notify_one();
    return v;
  }

  std::optional<T> TryReceive() {
    std::optional<T> v;
    {
      std::lock_guard lk(s_->mu);
      v = pop();
    }
    if (v) s_->not_full.notify_one();
    return v;
  }

  // kOk with *out set, kClosed once closed and drained, or kTimeout.
  RecvStatus ReceiveUntil(SteadyTime deadline, T* out) {
    std::unique_lock lk(s_->mu);
    ++s_->receivers;
    s_->not_full.notify_one();
    bool ready =
        s_->not_empty.wait_until(lk, deadline, [&] { return s_->closed || !s_->q.empty(); });
    --s_->receivers;
    if (!ready) return RecvStatus::kTimeout;
    auto v = pop();
    lk.unlock();
    if (!v) return RecvStatus::kClosed;
    s_->not_full.notify_one();
    *out = std::move(*v);
    return RecvStatus::kOk;
  }
  RecvStatus ReceiveFor(Duration d, T* out) {
    return ReceiveUntil(AddSaturating(std::chrono::steady_clock::now(), d), out);
  }

  // Idempotent. True for the call that closed it.
  bool Close() {
    std::lock_guard lk(s_->mu);
    if (s_->closed) return false;
    s_->closed = true;
    s_->not_empty.notify_all();
    s_->not_full.notify_all();
    s_->wakers.NotifyAll();
    return true;
  }

  bool Closed() const {
    std::lock_guard lk(s_->mu);
    return s_->closed;
  }
  size_t Len() const {
    std::lock_guard lk(s_->mu);
    return s_->q.size();
  }
  size_t Cap() const { return s_->cap; }

  // Same queue.
  bool operator==(const Chan& o) const { return s_ == o.s_; }

  // For select.h: a waitable view and non-blocking steps.
  class Port : public Waitable {
   public:
    explicit Port(Chan c) : c_(std::move(c)) {}
    void AddWaker(Waker* w) override {
      std::lock_guard lk(c_.s_->mu);
      c_.s_->wakers.Add(w);
      // A select waiting to receive counts as a receiver for hand-off senders.
      ++c_.s_->select_receivers;
      c_.s_->not_full.notify_one();
    }
    void RemoveWaker(Waker* w) override {
      std::lock_guard lk(c_.s_->mu);
      c_.s_->wakers.Remove(w);
      --c_.s_->select_receivers;
    }

   private:
    Chan c_;
  };

 private:
  struct State {
    std::mutex mu;
    CondVar not_empty, not_full;
    std::deque<T> q;
    size_t cap = 0;
    bool closed = false;
    size_t receivers = 0;         // blocked in Receive
    size_t select_receivers = 0;  // blocked in a Select with this channel
    WakerList wakers;
  };

  // Requires: mu held.
  bool hasRoom() const {
    if (s_->cap == 0) return s_->q.size() < s_->receivers + s_->select_receivers;
    return s_->q.size() < s_->cap;
  }
  // The condition variables are notified by the caller once it has let go of
  // mu: notified under it, the woken thread would only block again on mu until
  // the notifier releases it, two more futex calls and a context switch for
  // every value passed. The state outlives the call (this handle holds it).
  // The wakers, though, are notified under mu: a select's waker is valid only
  // while registered, and it unregisters under mu.
  //
  // Requires: mu held. The caller then notifies not_empty.
  void push(T v) {
    s_->q.push_back(std::move(v));
    s_->wakers.NotifyAll();
  }
  // Requires: mu held. The caller then notifies not_full when a value came.
  std::optional<T> pop() {
    if (s_->q.empty()) return std::nullopt;
    std::optional<T> v(std::move(s_->q.front()));
    s_->q.pop_front();
    s_->wakers.NotifyAll();
    return v;
  }

  std::shared_ptr<State> s_;
};

}  // namespace core
