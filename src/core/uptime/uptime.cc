// uptime.cc: the process-wide counter and the task that ticks it.
#include "core/uptime/uptime.h"

#include "core/panic.h"
#include "core/polytick/polytick.h"
#include "core/task.h"

namespace core::uptime {
namespace {

using namespace std::chrono_literals;

Counter& counter() {
  static auto* c = new Counter;  // never destroyed: its task outlives main
  return *c;
}

// Started when the program starts (static initialisation of this file, which
// any caller of GetUptimeSeconds links in), so the count is since start rather
// than since the first read.
// This runs before main has set up anything: a start that fails (the
// process at its thread limit) is a panic handed to the panic path here, as
// no catcher of main's can see it, rather than an exception escaping static
// initialisation, which aborts with the C++ runtime's own message and a core.
// Both threads (the ticker's and the counting task) start here, before main:
// none is left starting in the background once main runs, when a limit on
// threads may already hold.
const bool g_started = [] {
  try {
    auto ticker = polytick::New(1s, /*offset=*/-1ns);
    auto sub = ticker.Subscribe("uptime");
    StartTask("uptime", [ticker, sub]() mutable {
      while (sub.Receive()) counter().Tick();
    });
  } catch (...) {
    HandlePanic(std::current_exception(), "uptime");
  }
  return true;
}();

}  // namespace

uint32_t GetUptimeSeconds() { return counter().Get(); }

}  // namespace core::uptime
