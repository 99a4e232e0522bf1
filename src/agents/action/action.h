// action.h: timers that time one named action (a slow statement, a size
// scan) against an expected duration and a stale deadline, and report an
// overrun in the log and as an event ("Stale Action" by default).
//
//   action::Timer t = action::Start("getSizeMetrics", /*max_expected=*/30s, /*stale=*/0s);
//   scan();
//   t.Done();   // reports when the scan overran; a second Done reports nothing
//
// The stale report comes the moment the deadline passes, while the action is
// still running: the deadlines of every timer are served by the clock's one
// timer thread, and only a report that must reach the service gets a task.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "api-client/client.h"
#include "api-client/event_sink.h"
#include "core/clock.h"
#include "ewma/ewma.h"
#include "log/log.h"

namespace agents::action {

inline constexpr std::string_view kDefaultEventType = "Stale Action";
inline constexpr core::Duration kDefaultStale = std::chrono::seconds(60);

using MessageFunc = std::function<std::string(core::Duration)>;

// Every field may stay empty: the defaults are in the comments.
struct TimerOptions {
  core::Duration MaxExpected{};  // 0 or less: no limit
  std::string LevelDone;         // "crit", "info" or "warn" (default)
  MessageFunc MsgDone;           // default: Action "<name>" completed after <d>
  std::string EvtTypeDone;       // type of both reports; default "Stale Action"
  core::Duration Stale{};        // 0: no stale deadline
  std::string LevelStale;        // default "warn"
  MessageFunc MsgStale;          // default: Action "<name>" stale after <d>
  bool LogCompletion = false;    // every completion at DEBUG
  std::shared_ptr<api_client::EventSink> Client;  // used when no API client is given
  core::Clock* Clock = nullptr;  // none: the real clock
  // Runs an event's sending as a task of its own; throws std::system_error
  // when no thread can be had. None: a task "action-event".
  std::function<void(std::function<void()>)> StartSend;
};

// The log level of a level text: "crit" ERROR, "info" INFO, "warn" WARN and
// any other text DEBUG (only these exact texts are recognised).
logging::LogLevel LevelOf(std::string_view level);

class Timer {
 public:
  struct State;
  explicit Timer(std::shared_ptr<State> s) : s_(std::move(s)) {}

  // Ends the run and reports an overrun; returns the run time. Later calls
  // only return the first run time.
  core::Duration Done();
  // Valid after Done.
  bool Exceeded() const;
  core::WallTime StartTs() const;
  // The zero time until Done.
  core::WallTime FinishTs() const;

 private:
  std::shared_ptr<State> s_;
};

// Process defaults, set once by the framework's start-up before any timer is
// made: the API client (events go to its events service), the host id and the
// options that Start and NewTimer begin from.
void SetDefaults(std::shared_ptr<api_client::Client> client, uint64_t host, TimerOptions options);

// The sink is the client's events service when a client is given, else the
// options' Client, else none (nothing is sent). Options and average may be null.
Timer NewEWMATimer(std::shared_ptr<api_client::Client> client, uint64_t host, std::string name,
                   const TimerOptions* options, std::shared_ptr<ewma::MovingAverage> avg);
// With the default client and host, no moving average.
Timer NewTimer(std::string name, const TimerOptions& options);
// The default options with MaxExpected and Stale replaced by the arguments
// that are above zero.
Timer Start(std::string name, core::Duration max_expected, core::Duration stale);

// Timing contexts: the same options for every action of a poller and, with
// a moving average, an overrun decided by the smoothed run time.
class Context {
 public:
  virtual ~Context() = default;
  virtual Timer Start(std::string name) = 0;
};
std::shared_ptr<Context> NewStdContext(TimerOptions options);
std::shared_ptr<Context> NewEWMAContext(TimerOptions options, std::shared_ptr<ewma::MovingAverage> avg);
// With a new default moving average.
std::shared_ptr<Context> NewDefaultEWMAContext(TimerOptions options);

}  // namespace agents::action
