// signals.cc: the shut-down handler: event task, cleanup task and the
// 5.5-second deadline.
#include "agents/signals/signals.h"

#include <atomic>
#include <exception>
#include <functional>
#include <system_error>

#include "agents/checkin/checkin.h"
#include "core/exit.h"
#include "core/format.h"
#include "core/latch.h"
#include "core/panic.h"
#include "core/select.h"
#include "core/signals/signals.h"
#include "core/task.h"
#include "core/timer.h"
#include "log/log.h"

namespace agents::signals {

void Progress::Set(std::string stage) {
  std::lock_guard lk(mu_);
  stage_ = std::move(stage);
  func_ = nullptr;
}

void Progress::SetFunc(std::function<std::string()> text) {
  std::lock_guard lk(mu_);
  func_ = std::move(text);
}

std::string Progress::String() const {
  std::function<std::string()> f;
  {
    std::lock_guard lk(mu_);
    if (!func_) return stage_;
    f = func_;
  }
  try {
    return f();
  } catch (...) {
    return "panic";
  }
}

namespace {

// Shared with the two tasks, which may outlive the handler's wait.
struct Shared {
  core::Latch event_done;
  // Written before event_done is set, read after it.
  std::atomic<bool> event_sent{false};
  core::Latch cleanup_done;
  std::atomic<bool> clean{false};
  std::atomic<bool> panicked{false};
  Progress progress;
};

}  // namespace

Outcome Shutdown(std::shared_ptr<api_client::Client> client, uint64_t host, std::string_view name,
                 std::string_view version, ShutdownHook hook, int sig,
                 const ShutdownOptions& opts) {
  core::Clock& clock = opts.clock ? *opts.clock : core::RealClock();
  core::Timer deadline(opts.limit, clock);
  auto sh = std::make_shared<Shared>();
  std::string sig_text = core::signals::SignalText(sig);

  std::string message = core::Sprintf("%s %s stopped: signal received (%s)", name, version, sig_text);
  std::function<void()> event = [sh, client, host, message, &clock] {
    if (client) {
      sh->event_sent = checkin::SendShutdownEvent(*client, host, message, clock);
    } else {
      logging::Println("could not send shutdown event:", "no API client");
    }
    sh->event_done.Set();
  };
  std::function<void()> cleanup = [sh, hook, sig] {
    try {
      sh->clean = hook(sig, sh->progress);
    } catch (...) {
      auto e = std::current_exception();
      sh->panicked = true;
      logging::Printf("EXIT CLEANUP PANIC: %v\n%s", core::PanicText(e), core::PanicStack(e));
    }
    sh->cleanup_done.Set();
  };
  // A task that cannot start (the process at its thread limit) does its work
  // here instead: a stop must not end in a panic for want of a thread. The
  // hook goes first (it hands on what the agent still holds); the signal
  // handler's watchdog bounds what the deadline cannot interrupt here.
  auto started = [](const char* task, const std::function<void()>& fn) {
    try {
      core::StartTask(task, fn);
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  };
  const bool event_started = started("shutdown-event", event);
  const bool cleanup_started = !hook || started("shutdown-hook", cleanup);
  if (!cleanup_started) cleanup();
  if (!event_started) event();

  Outcome out;
  out.event_status = "[event:timeout]";
  bool await_event = true;
  bool await_cleanup = static_cast<bool>(hook);
  bool timed_out = false;
  while ((await_event || await_cleanup) && !timed_out) {
    core::Select sel;
    if (await_cleanup) {
      sel.Done(sh->cleanup_done, [&] {
        out.extra = sh->panicked ? "[extra:panic]" : sh->clean ? "[extra:clean]" : "[extra:dirty]";
        await_cleanup = false;
      });
    }
    if (await_event) {
      sel.Done(sh->event_done, [&] {
        // The exit line is the one record of whether the service heard of
        // the stop: a send that came back with an error is no "sent".
        out.event_status = sh->event_sent ? "[event:sent]" : "[event:failed]";
        await_event = false;
      });
    }
    sel.Done(deadline.Fired(), [&] {
      if (await_cleanup) out.extra = "[extra:timeout:" + sh->progress.String() + "]";
      timed_out = true;
    });
    sel.Wait();
  }
  out.line = core::Sprint(name, " version ", version, " exiting on ", sig_text, " ",
                          out.event_status, " ", out.extra);
  logging::Println(name, "version", version, "exiting on", sig_text, out.event_status, out.extra);
  return out;
}

core::Latch& Stopping() {
  static auto* l = new core::Latch();
  return *l;
}

void HoldIfStopping() {
  if (!Stopping().IsSet()) return;
  core::Latch never;
  for (;;) never.Wait();
}

void HandleStandardSignals(std::shared_ptr<api_client::Client> client, uint64_t host,
                           std::string name, std::string version, ShutdownHook hook) {
  core::signals::HandleStandardSignals([&](int sig) {
    // The limit bounds the event and the hook, not what follows: the exit
    // line can block on a standard error nobody reads, and the deadline's
    // timer thread can be stuck behind such a log line too. The watchdog
    // ends the process with the same status whatever happens from here.
    core::ArmWatchdog(0, kShutdownLimit + core::kExitWatchdog);
    Stopping().Set();
    Shutdown(client, host, name, version, hook, sig);
    // Tasks still running (a send still waiting, a hook stuck in a stage)
    // are abandoned here.
    core::Exit(0);
  });
}

}  // namespace agents::signals
