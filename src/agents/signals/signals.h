// signals.h: the agent's orderly shut-down. On SIGINT or SIGTERM it sends
// "Agent Shutdown" to the service and runs the agent core's shutdown hook
// side by side, waits for both at most 5.5 seconds, logs one exit line and
// ends the process with status 0, whatever the service or the hook did.
//
//   core::StartTask("signals", [=] {
//     agents::signals::HandleStandardSignals(client, host, kName, kVersion,
//         [&](int sig, agents::signals::Progress& p) { p.Set("handleSamples"); ...; return true; });
//   });
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "api-client/client.h"
#include "core/clock.h"
#include "core/latch.h"

namespace agents::signals {

// What the hook is busy with, read at the deadline while the hook may still
// be writing it.
class Progress {
 public:
  void Set(std::string stage);
  // A text made on demand; a function that throws reads as "panic".
  void SetFunc(std::function<std::string()> text);
  std::string String() const;

 private:
  mutable std::mutex mu_;
  std::string stage_;                  // guarded by mu_
  std::function<std::string()> func_;  // guarded by mu_
};

// Called with the signal; true when it finished cleanly.
using ShutdownHook = std::function<bool(int sig, Progress& progress)>;

// The whole shut-down is bounded by this, so a service that never answers or
// a stage that hangs cannot keep the process alive.
inline constexpr core::Duration kShutdownLimit = std::chrono::milliseconds(5500);

struct Outcome {
  std::string event_status;  // "[event:sent]", "[event:failed]" or "[event:timeout]"
  std::string extra;         // "[extra:clean]", "[extra:dirty]", "[extra:panic]",
                             // "[extra:timeout:<progress>]", or empty without a hook
  std::string line;          // the exit line's text (without the newline)
};

struct ShutdownOptions {
  core::Clock* clock = nullptr;  // none: the real clock
  core::Duration limit = kShutdownLimit;
};

// Steps of the shut-down up to and including the exit line, without ending
// the process: the event and the hook run on tasks of their own, which are
// abandoned when the limit passes (on the calling thread, one that cannot
// start: the process at its thread limit).
Outcome Shutdown(std::shared_ptr<api_client::Client> client, uint64_t host, std::string_view name,
                 std::string_view version, ShutdownHook hook, int sig,
                 const ShutdownOptions& opts = {});

// Set when the first signal's shut-down begins, before the event and the
// hook start.
core::Latch& Stopping();

// For a start-up that waits on peers (the service) while a stop may come:
// once the shut-down has begun, the caller's task waits here until the
// signal task ends the process, so nothing starts after the shut-down hook
// ran and nothing reaches the service after its shut-down event. Returns
// at once otherwise.
void HoldIfStopping();

// Installs the signal handling and, on the first signal, Shutdown and exit 0;
// a watchdog ends the process with 0 at kShutdownLimit + core::kExitWatchdog
// when the exit line or the exit itself blocks (a standard error nobody reads).
[[noreturn]] void HandleStandardSignals(std::shared_ptr<api_client::Client> client, uint64_t host,
                                        std::string name, std::string version, ShutdownHook hook);

}  // namespace agents::signals
