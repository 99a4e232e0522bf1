// main.cc: tickprobe, a developer check of the one-second ticker. Prints one
// line per tick, as the agent's ticker delivers it, with the wall-clock time
// of its arrival in Unix nanoseconds:
//
//   tickprobe --seconds 5
//   1700000001000213456
//   1700000002000187003
//   ...
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "core/exit.h"
#include "core/polytick/polytick.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: tickprobe --seconds N   (N from 1 to 86400)\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  core::InitProcess();
  int64_t seconds = -1;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if ((a == "--seconds" || a == "-seconds") && i + 1 < argc) {
      std::string_view v = argv[++i];
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), seconds);
      if (ec != std::errc() || end != v.data() + v.size()) return usage();
    } else {
      return usage();
    }
  }
  if (seconds < 1 || seconds > 86400) return usage();

  using namespace std::chrono_literals;
  auto ticker = core::polytick::New(1s, 1s);
  auto sub = ticker.Subscribe("tickprobe");
  for (int64_t n = 0; n < seconds; ++n) {
    if (!sub.Receive()) break;
    auto now = std::chrono::system_clock::now().time_since_epoch();
    std::printf("%lld\n", static_cast<long long>(
                              std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
    std::fflush(stdout);
  }
  ticker.Stop();
  sub.Unsubscribe();
  core::Exit(0);
}
