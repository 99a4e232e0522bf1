// main.cc: the agent's entry. It grows with each subsystem; for now it
// answers its version.
#include <cstdio>
#include <string_view>

#include "core/exit.h"

namespace {
constexpr std::string_view kName = "ri-rizar-oreruru";
constexpr std::string_view kVersion = "0.1.0";
}  // namespace

int main(int argc, char** argv) {
  core::InitProcess();
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "-version" || a == "--version") {
      std::printf("%.*s version %.*s\n", int(kName.size()), kName.data(), int(kVersion.size()),
                  kVersion.data());
      core::Exit(0);
    }
  }
  std::printf("%.*s version %.*s: not yet able to monitor; see README.md\n", int(kName.size()),
              kName.data(), int(kVersion.size()), kVersion.data());
  core::Exit(0);
}
