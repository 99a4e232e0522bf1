// main.cc: runprobe, a developer check of the panic-tolerant runner and of the
// ways the process ends on a panic or a fatal error.
//
//   runprobe --panics 3                        a task panics 3 times, then ends: prints 3, exit 0
//   runprobe --panic-always --rate 1 --timeout 5   panics until the runner gives up: exit 125
//   runprobe --throw-in-thread                 an exception escapes a plain thread: exit 125
//   runprobe --fatal 3                         a coded fatal exit: exit 3
// Options: --log-file PATH (log there instead of standard error), --level N.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "agents/common/fatal.h"
#include "core/exit.h"
#include "core/task.h"
#include "gritwise/gritwise.h"
#include "log/log.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: runprobe (--panics N | --panic-always [--rate R] [--timeout SECONDS] |\n"
               "                 --throw-in-thread | --fatal STATUS) [--log-file PATH] [--level N]\n");
  return 2;
}

template <typename T>
bool parse(std::string_view s, T* out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && end == s.data() + s.size();
}

// A rate or a limit in seconds: finite, above zero and small enough for the
// runner's nanosecond durations (from_chars also takes "inf" and "nan").
bool parsePositive(std::string_view s, double* out) {
  return parse(s, out) && std::isfinite(*out) && *out > 0 && *out <= 1e9;
}

[[gnu::noinline]] void panicNow(int64_t n) {
  throw std::runtime_error("runprobe panic " + std::to_string(n));
}

int run(int argc, char** argv) {
  std::string mode, log_file;
  int64_t panics = 0, status = 0, level = -1;
  double rate = 1, timeout = 5;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&]() -> std::string_view { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--panics") {
      mode = a;
      if (!parse(value(), &panics) || panics < 0) return usage();
    } else if (a == "--panic-always" || a == "--throw-in-thread") {
      mode = a;
    } else if (a == "--fatal") {
      mode = a;
      if (!parse(value(), &status) || status < 0 || status > 255) return usage();
    } else if (a == "--rate") {
      if (!parsePositive(value(), &rate)) return usage();
    } else if (a == "--timeout") {
      if (!parsePositive(value(), &timeout)) return usage();
    } else if (a == "--log-file") {
      log_file = value();
      if (log_file.empty()) return usage();
    } else if (a == "--level") {
      if (!parse(value(), &level)) return usage();
    } else {
      return usage();
    }
  }
  if (mode.empty()) return usage();
  if (level >= 0) logging::SetLevel(level);
  if (!log_file.empty()) {
    if (auto st = logging::UseLogfile(log_file); !st) {
      std::fprintf(stderr, "runprobe: %s\n", st.error().text().c_str());
      return 1;
    }
  }

  if (mode == "--fatal") agents::common::Fatalln(static_cast<int>(status), "runprobe: fatal exit", status);

  if (mode == "--throw-in-thread") {
    // A plain thread, not a task: nothing catches what escapes it but
    // std::terminate, which must take the panic path too.
    std::thread([] { panicNow(0); }).join();
    return 0;
  }

  // The agent's limits: the options robust-rate and robust-timeout.
  gritwise::RunOptions opts{
      .RateLimit = rate,
      .Timeout = std::chrono::duration_cast<core::Duration>(std::chrono::duration<double>(timeout)),
      .PrintStack = true,
      .Logger = [](const std::string& s) { logging::Warnln(s); },
  };
  const bool always = mode == "--panic-always";
  int64_t absorbed = 0;
  auto task = core::StartTask("runprobe", [&] {
    int64_t calls = 0;
    absorbed = gritwise::Run(
        [&] {
          if (always || calls < panics) panicNow(++calls);
        },
        opts);
  });
  task.Join();
  std::printf("%lld\n", static_cast<long long>(absorbed));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  core::InitProcess();
  int status = agents::common::CatchPanic([&] { return run(argc, argv); });
  core::Exit(status);
}
