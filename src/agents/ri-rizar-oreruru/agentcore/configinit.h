// configinit.h: the agent's option step. It gives the option set the agent's
// identity, declares the agent's own options, runs the common start-up
// (which declares the common and query-analytics options, parses every
// source and builds the process-wide services) and applies the agent's
// post-parse rules.
//
//   config::Config cfg;
//   if (agentcore::ConfigInit(cfg, hook) == agentcore::Outcome::kExit) return 0;
//   const auto& o = options::Get();
//
// A bad pg-vacuum-events value ends the process (FATAL, status 1), as do the
// common start-up's failures with their own statuses.
#pragma once

#include "agents/metricagent/startup.h"
#include "agents/signals/signals.h"
#include "config/config.h"

namespace agents::ri_rizar_oreruru::agentcore {

using Outcome = metricagent::Outcome;

Outcome ConfigInit(config::Config& cfg, signals::ShutdownHook shutdown_hook);

}  // namespace agents::ri_rizar_oreruru::agentcore
