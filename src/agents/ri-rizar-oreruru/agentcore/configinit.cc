// configinit.cc: the agent's option step.
#include "agents/ri-rizar-oreruru/agentcore/configinit.h"

#include "agents/dbagent/options.h"
#include "agents/metricagent/options.h"
#include "agents/ri-rizar-oreruru/options/options.h"
#include "aws/ssm/ssm.h"
#include "log/log.h"

namespace agents::ri_rizar_oreruru::agentcore {

Outcome ConfigInit(config::Config& cfg, signals::ShutdownHook shutdown_hook) {
  options::SetIdentity(cfg);
  // The parameter store is read through the AWS layer, which sits above the
  // option set: it is plugged in here.
  cfg.SetParameterStoreFactory(aws::ssm::StoreFactory());
  cfg.Init();
  options::Declare(cfg, options::Get());
  metricagent::StartupParams startup;
  startup.host_type = "pgsql";
  startup.shutdown_hook = std::move(shutdown_hook);
  if (metricagent::ConfigInit(cfg, std::move(startup)) == Outcome::kExit) return Outcome::kExit;
  const auto& common = metricagent::Common();
  if (auto st = options::ApplyPostParse(options::Get(), common.disable_sampling,
                                        common.dyn_sample_text,
                                        dbagent::Options().digest_hex_in_object_names);
      !st) {
    logging::Fatal(st.error().text());
  }
  return Outcome::kRun;
}

}  // namespace agents::ri_rizar_oreruru::agentcore
