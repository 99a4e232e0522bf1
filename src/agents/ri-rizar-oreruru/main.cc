// main.cc: the agent's entry. It grows with each subsystem; for now it fills
// the option set's record and resolves the options, which answers -version,
// -help and -help-json.
#include <cstdio>

#include "agents/common/fatal.h"
#include "agents/metricagent/framework.h"
#include "agents/metricagent/startup.h"
#include "agents/ri-rizar-oreruru/agentcore/configinit.h"
#include "agents/ri-rizar-oreruru/options/options.h"
#include "config/config.h"
#include "core/exit.h"
#include "log/log.h"

namespace {

int run(int argc, char** argv) {
  config::SetProcessArgs(argc, argv);

  // The one option set of the process; everything declared on it lives as
  // long as main. The agent's option step fills its record, declares the
  // agent's options, runs the common start-up (common and query-analytics
  // options, every source parsed, the process-wide services; failures end
  // the process with their own statuses) and applies the post-parse rules.
  config::Config cfg;
  auto hook = [](int, agents::signals::Progress& progress) {
    progress.Set("GlobalTicker");
    agents::metricagent::GlobalTicker().Stop();
    return true;
  };
  if (agents::ri_rizar_oreruru::agentcore::ConfigInit(cfg, hook) ==
      agents::ri_rizar_oreruru::agentcore::Outcome::kExit) {
    return 0;  // -version, -help, -help-secret, -license
  }
  agents::metricagent::InitFeatures(agents::metricagent::GlobalTicker());

  std::printf("%s version %s: not yet able to monitor; see README.md\n",
              std::string(agents::ri_rizar_oreruru::options::kName).c_str(),
              std::string(agents::ri_rizar_oreruru::options::kVersion).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  core::InitProcess();
  // A panic that reaches the top ends the process through the one panic path.
  core::Exit(agents::common::CatchPanic([&] { return run(argc, argv); }));
}
