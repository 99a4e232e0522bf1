// main.cc: the agent's entry. It grows with each subsystem; for now it fills
// the option set's record and resolves the options, which answers -version,
// -help and -help-json.
#include <cstdio>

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

int main(int argc, char** argv) {
  core::InitProcess();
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
  core::Exit(0);
}
