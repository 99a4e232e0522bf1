// polytick.h: one time source fanned out to named subscribers.
//
// Every periodic task subscribes under its own name and reads its queue; the
// queue holds one tick, always the newest, so a slow subscriber never delays
// the ticker or the others: the tick it did not take in time is counted as
// dropped (the agent reports these counts). A subscriber can ask to be closed
// when it keeps falling behind. Stop closes every queue; each subscriber then
// calls Unsubscribe, and FinishCh is set after the last one.
//
//   auto ticker = polytick::New(1s, 1s);            // ticks at every whole second
//   auto sub = ticker.Subscribe("getBgwriter");
//   while (auto now = sub.Receive()) { ... }        // ends once closed
//   sub.Unsubscribe();
//
// Ticker and Subscriber are handles: copies refer to the same ticker and the
// same subscription. One mutex per ticker guards the ticker and all of its
// subscriptions; nothing waits while it is held.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/chan.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/latch.h"

namespace core::polytick {

namespace internal {
struct Core;
struct Sub;
}  // namespace internal

class Subscriber {
 public:
  // Marks the subscription started and returns its queue. Ticks before the
  // first call are neither delivered nor counted.
  Chan<WallTime> C();
  // C().Receive(): the next tick, or nothing once the queue is closed.
  std::optional<WallTime> Receive();

  const std::string& Name() const;

  // Deliver only every `period`-th tick, the next one `period - phase` ticks
  // from now (on the next tick when phase is outside 0..period-1). A period
  // below 1 stops deliveries until the next SetPeriod. A changed period throws
  // away a tick still waiting in the queue.
  void SetPeriod(int64_t period, int64_t phase);

  // Closes the queue if still open; the subscription stays registered.
  void Nuke();
  // For percent 1..99: close the queue automatically once the success rate of
  // the last 32 recorded deliveries falls below 100 - percent. Any other value
  // switches this off. Either way the history starts afresh.
  void NukeOnDroppedRate(int percent);
  bool NukedByDroppedRate() const;

  // Removes the subscription (unless a newer one of the same name replaced
  // it) and closes its queue. Safe to call more than once.
  void Unsubscribe();

 private:
  friend class Ticker;
  Subscriber(std::shared_ptr<internal::Core> c, std::shared_ptr<internal::Sub> s)
      : core_(std::move(c)), s_(std::move(s)) {}
  std::shared_ptr<internal::Core> core_;
  std::shared_ptr<internal::Sub> s_;
};

class Ticker {
 public:
  // Total ticks dropped over every subscription ever made.
  int64_t Dropped() const;
  // Each current subscription's dropped count, and "ticker" with the total.
  std::map<std::string, int64_t> DroppedDetails() const;

  // A subscription of that name, replacing (and closing) an earlier one of the
  // same name, whose dropped count it carries over.
  Subscriber Subscribe(std::string name);
  // A subscription whose queue is closed at once: it never ticks, but holds
  // back FinishCh until it is unsubscribed.
  Subscriber DrySubscribe(std::string name);
  bool IsSubscribed(std::string_view name) const;
  // Subscribed and taking ticks: a subscription gets none until its queue is
  // first asked for (Subscriber::C or Receive), and none once it is closed.
  bool IsListening(std::string_view name) const;

  // Idempotent. Ends the ticker task, which closes every queue.
  void Stop();
  bool Stopped() const;
  Latch& StopCh() const;
  // Set once the ticker is stopped and no subscription remains.
  Latch& FinishCh() const;
  // Cancelled by Stop. A subscriber's request to a peer that may never
  // answer runs under it, so the stop, which waits for every subscription,
  // is not held by that peer.
  Context StopContext() const;

  // Stops this ticker when ctx is cancelled; returns the same ticker.
  Ticker WithContext(const Context& ctx);

  // Delivers one tick with time t now, on the calling thread, exactly as the
  // ticker task does. For tests of subscribers and for sources that already
  // run on a task of their own.
  void Deliver(WallTime t);

  bool operator==(const Ticker& o) const { return c_ == o.c_; }

 private:
  friend Ticker New(Duration, Duration);
  friend Ticker NewManual(Chan<WallTime>);
  explicit Ticker(std::shared_ptr<internal::Core> c) : c_(std::move(c)) {}
  Subscriber subscribe(std::string name, bool dry);
  std::shared_ptr<internal::Core> c_;
};

// A ticker on the steady clock. With offset >= 0 it first waits until the
// Unix time in nanoseconds modulo the period equals the offset, delivers one
// tick at once and then one every period; with a negative offset it neither
// aligns nor ticks at once. New(1s, 1s) ticks at every whole second. A period
// that is not positive is a programming error and panics.
Ticker New(Duration period, Duration offset);

// A ticker that delivers each time received from `source`. When the source
// closes, every queue is closed, but the ticker is not marked stopped.
Ticker NewManual(Chan<WallTime> source);

}  // namespace core::polytick
