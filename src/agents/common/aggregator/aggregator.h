// aggregator.h: SendToAggregator, the aggregator sender task's body: it
// takes the first usable address of the aggr-uri list and runs the binary or
// text sender on it until the metrics queue is closed.
//
// The metrics agent's start-up starts it once through its restartable-task
// starter with the option values:
//   agents::common::aggregator::StartSender(
//       {.Uris = aggr_uri, .BinaryProtocol = aggr_bin_proto}, "ri-rizar-oreruru",
//       metrics, exit_chan, go_robust);
// and at shut-down closes the metrics queue and waits for one value on the
// exit queue.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/checkin/checkin.h"
#include "core/aggregator/frame.h"
#include "core/chan.h"
#include "core/clock.h"
#include "core/result.h"
#include "core/telemetry/telemetry.h"
#include "log/stdlogger.h"

namespace agents::common::aggregator {

// An address that keeps failing is tried again after this pause ...
inline constexpr core::Duration kRetryPause = std::chrono::milliseconds(300);
// ... until this long after the choice began (for all addresses together).
inline constexpr core::Duration kChoiceBudget = std::chrono::seconds(4);

// "No valid aggregator URIs".
const core::Error& ErrNoValidURIs();

struct Settings {
  std::vector<std::string> Uris;  // the aggr-uri option, "{RUNDIR}" replaced
  bool BinaryProtocol = true;     // the aggr-bin-proto option
};

// Where the choice's time, pauses, check-ins and log lines go; empty fields
// take the real clock and sleep, the process's check-in table and log.
struct Env {
  core::Clock* clock = nullptr;
  std::function<void(core::Duration)> sleep;
  agents::checkin::Table* checkins = nullptr;
  logging::StdLogger* logger = nullptr;  // the senders' plain lines
  core::aggregator::SenderEnv sender;
};

// The first usable address, tried in order: an address is usable when a
// client can be made for it and an empty write through that client
// succeeds. A Unix-domain address is given up at once; any other failing
// one is tried every kRetryPause until kChoiceBudget after the start, then
// given up ("Ignoring aggregator URI %s: %v" at INFO). The chosen one is
// logged as "Using aggregator URI %s". ErrNoValidURIs() when none is.
core::Result<std::string> ChooseEndpoint(const std::vector<std::string>& uris, const Env& env = {});

// The task body: check-in "aggregator.SendToAggregator" (ended on every way
// out), the choice, then the sender until the metrics queue is closed. No
// usable address is fatal ("No valid aggregator URIs", status 1).
void SendToAggregator(const Settings& settings, std::string_view agent_name,
                      core::Chan<core::telemetry::Sample> metrics,
                      std::optional<core::Chan<int>> exit, const Env& env = {});

// Runs a function as a restartable task. The metrics agent passes its
// GoRobust (its runner limits); empty: a task under the panic-tolerant
// runner with the runner's default limits.
using TaskStarter = std::function<void(std::function<void()>)>;

// Starts SendToAggregator as a restartable task and returns at once.
void StartSender(Settings settings, std::string agent_name,
                 core::Chan<core::telemetry::Sample> metrics, std::optional<core::Chan<int>> exit,
                 const TaskStarter& start = nullptr, Env env = {});

}  // namespace agents::common::aggregator
