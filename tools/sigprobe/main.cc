// sigprobe: starts the agent's signal task with a shut-down hook and waits
// for SIGINT or SIGTERM, to watch the orderly shut-down as a whole process:
// the "Agent Shutdown" event, the hook's outcome, the exit line and status.
//
//   sigprobe --api-uri http://127.0.0.1:8080/api --hook-delay 2s [--hook-panic]
//            [--hook-dirty] [--no-hook] [--stage NAME] [--host-id N]
//
// Prints "ready" on standard output once the handler is installed; the log
// goes to standard error. Bad arguments exit with status 2.
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include "agents/common/fatal.h"
#include "agents/signals/signals.h"
#include "api-client/client.h"
#include "core/context.h"
#include "core/duration.h"
#include "core/exit.h"
#include "core/latch.h"
#include "core/panic.h"
#include "core/signals/signals.h"
#include "core/task.h"

namespace {

[[noreturn]] void usage(std::string_view why) {
  std::fprintf(stderr,
               "sigprobe: %.*s\nusage: sigprobe --api-uri URI [--hook-delay D] [--hook-panic] "
               "[--hook-dirty] [--no-hook] [--stage NAME] [--host-id N]\n",
               static_cast<int>(why.size()), why.data());
  core::Exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  core::InitProcess();
  agents::common::InstallPanicHandler();
  std::string api_uri;
  core::Duration delay{};
  bool hook_panic = false, hook_dirty = false, no_hook = false;
  std::string stage = "sigprobe-hook";
  uint64_t host = 1;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(std::string(a) + " needs a value");
      return argv[++i];
    };
    if (a == "--api-uri") {
      api_uri = value();
    } else if (a == "--hook-delay") {
      auto d = core::ParseDuration(value());
      if (!d || *d < core::Duration::zero()) usage("bad --hook-delay");
      delay = *d;
    } else if (a == "--hook-panic") {
      hook_panic = true;
    } else if (a == "--hook-dirty") {
      hook_dirty = true;
    } else if (a == "--no-hook") {
      no_hook = true;
    } else if (a == "--stage") {
      stage = value();
    } else if (a == "--host-id") {
      // from_chars, unlike strtoull, refuses a sign ("-1" would wrap around).
      std::string v = value();
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), host);
      if (ec != std::errc() || end != v.data() + v.size()) usage("bad --host-id");
    } else {
      usage("unknown argument " + std::string(a));
    }
  }
  if (api_uri.empty()) usage("--api-uri is required");

  api_client::SetApiUri(api_uri);
  auto client = api_client::NewClient("sigprobe-token");

  agents::signals::ShutdownHook hook;
  if (!no_hook) {
    hook = [=](int, agents::signals::Progress& progress) {
      progress.Set(stage);
      core::SleepFor(core::Context::Background(), delay);
      if (hook_panic) core::Panic("sigprobe hook panic");
      return !hook_dirty;
    };
  }
  core::StartTask("signals", [=] {
    agents::signals::HandleStandardSignals(client, host, "sigprobe", "0.1", hook);
  });
  core::signals::Installed().Wait();
  std::printf("ready\n");
  std::fflush(stdout);
  core::Latch forever;
  forever.Wait();
}
