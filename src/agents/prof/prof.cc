// prof.cc: the capture-and-upload loop.
#include "agents/prof/prof.h"

#include "agents/prof/capture.h"
#include "agents/prof/option.h"
#include "log/log.h"

namespace agents::prof {

core::Status Profile(api_client::Client& api, uint64_t host_id, std::string_view agent_name,
                     std::string_view option, const RunOptions& run) {
  auto spec = ParseOption(option);
  if (!spec) return spec.error();
  auto capture = Capture::Setup(spec->type);  // undone when Profile returns
  if (!capture) return capture.error();
  core::Clock& clock = run.clock != nullptr ? *run.clock : core::RealClock();

  logging::Printf("will send %s profile every %v", spec->type, spec->interval);
  while (true) {
    if (auto st = (*capture)->Begin(); !st) return st;
    if (!core::SleepFor(run.ctx, spec->interval, clock)) {
      return run.ctx.Err().value_or(core::ErrCanceled());
    }
    auto bytes = (*capture)->Collect();
    if (!bytes) {
      logging::Warnf("error sending %s profile: %v", spec->type, bytes.error());
      continue;
    }
    auto reply = api.Agents.SendProfile(host_id, agent_name, spec->type, *bytes);
    if (!reply.ok()) {
      logging::Warnf("error sending %s profile: %v", spec->type, *reply.error);
    } else {
      logging::Printf("sent %s profile", spec->type);
    }
  }
}

}  // namespace agents::prof
