// main.cc: the agent's entry. It grows with each subsystem; for now it fills
// the option set's record and resolves the options, which answers -version,
// -help and -help-json.
#include <cstdio>

#include "agents/common/fatal.h"
#include "config/config.h"
#include "core/exit.h"
#include "log/log.h"

namespace {
constexpr char kName[] = "ri-rizar-oreruru";
constexpr char kVersion[] = "1.8.429";
constexpr char kSynopsis[] = "Quorvantide's PostgreSQL server agent.\n";
constexpr char kConfigFiles[] =
    "/etc/quorvantide/ri-rizar-oreruru.conf,/etc/quorvantide/global.conf";
constexpr char kEnvPrefix[] = "QV";
}  // namespace

namespace {

int run(int argc, char** argv) {
  config::SetProcessArgs(argc, argv);

  // The one option set of the process; everything declared on it lives as
  // long as main.
  config::Config cfg;
  cfg.Name = kName;
  cfg.Version = kVersion;
  cfg.Synopsis = kSynopsis;
  cfg.ConfigFile = kConfigFiles;
  cfg.EnvPrefix = kEnvPrefix;
  cfg.BuildVersion = "";
  cfg.Init();
  if (auto st = cfg.Parse(); !st) logging::Fatal(st.error());

  std::printf("%s version %s: not yet able to monitor; see README.md\n", kName, kVersion);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  core::InitProcess();
  // A panic that reaches the top ends the process through the one panic path.
  core::Exit(agents::common::CatchPanic([&] { return run(argc, argv); }));
}
