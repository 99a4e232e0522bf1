// aggregator.cc: the endpoint choice and the sender task.
#include "agents/common/aggregator/aggregator.h"

#include <thread>

#include "core/aggregator/client.h"
#include "core/aggregator/sender.h"
#include "core/task.h"
#include "gritwise/gritwise.h"
#include "log/log.h"

namespace agents::common::aggregator {

namespace {

// One probe: a client for the address and an empty write through it.
core::Status probe(const std::string& uri) {
  auto c = core::aggregator::NewClient("auto", uri);
  if (!c) return c.error();
  // The result is held until the client is closed, so both outcomes release it. A write error wins
  // over a close error, and an address whose close fails counts as failing too.
  auto w = (*c)->Write("");
  auto closed = (*c)->Close();
  if (!w) return w.error();
  return closed;
}

}  // namespace

const core::Error& ErrNoValidURIs() {
  static const core::Error e = core::Error::Sentinel("No valid aggregator URIs");
  return e;
}

core::Result<std::string> ChooseEndpoint(const std::vector<std::string>& uris, const Env& env) {
  core::Clock& clock = env.clock ? *env.clock : core::RealClock();
  auto sleep = env.sleep ? env.sleep : [](core::Duration d) { std::this_thread::sleep_for(d); };
  // Taken once, before the first address, because the budget is shared. An address reached after
  // the 4 seconds are spent still gets one probe, but no retry.
  core::SteadyTime start = clock.Steady();
  for (const auto& uri : uris) {
    for (;;) {
      auto st = probe(uri);
      if (st) {
        logging::Printf("Using aggregator URI %s", uri);
        return uri;
      }
      // Checked only after a failed probe, so a slow probe can run past the budget. With probes
      // that fail at once, tries fall at 0, 0.3, ... 3.9 and 4.2 seconds, and the 15th is the
      // last.
      if (st.error().Is(core::aggregator::ErrSocketTypeNotSupported()) ||
          clock.Steady() - start >= kChoiceBudget) {
        logging::Printf("Ignoring aggregator URI %s: %v", uri, st.error());
        break;
      }
      sleep(kRetryPause);
    }
  }
  return ErrNoValidURIs();
}

void SendToAggregator(const Settings& settings, std::string_view agent_name,
                      core::Chan<core::telemetry::Sample> metrics,
                      std::optional<core::Chan<int>> exit, const Env& env) {
  agents::checkin::Table& table = env.checkins ? *env.checkins : agents::checkin::Default();
  auto state = table.Start("aggregator.SendToAggregator");
  agents::checkin::ExitGuard guard(state);
  // Chosen anew on each run of the body, so a restarted task begins again at the first address
  // with a full budget.
  auto uri = ChooseEndpoint(settings.Uris, env);
  if (!uri) logging::Fatalln(uri.error().text());
  logging::StdLogger* logger = env.logger ? env.logger : &logging::Std();
  if (settings.BinaryProtocol) {
    core::aggregator::SendBinaryToAggregator(metrics, exit, *uri, agent_name, logger, env.sender);
  } else {
    core::aggregator::SendToAggregator(metrics, exit, *uri, agent_name, logger, env.sender);
  }
}

void StartSender(Settings settings, std::string agent_name,
                 core::Chan<core::telemetry::Sample> metrics, std::optional<core::Chan<int>> exit,
                 const TaskStarter& start, Env env) {
  // Everything is captured by value because the task outlives this call, and a restart must find
  // the same settings. The pointers inside env are copied as pointers, so the clock, table and
  // logger behind them must live as long as the task.
  auto body = [settings = std::move(settings), agent_name = std::move(agent_name), metrics, exit,
               env = std::move(env)] { SendToAggregator(settings, agent_name, metrics, exit, env); };
  if (start) {
    start(body);
    return;
  }
  // Detached, so no handle is left to wait on; the end of the sender is seen through the exit
  // queue.
  core::StartTask("SendToAggregator", [body] { gritwise::Run(body, gritwise::LoggedDefaults()); }).Detach();
}

}  // namespace agents::common::aggregator
