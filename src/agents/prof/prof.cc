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
  bool short_told = false;  // of the shortage under way
  while (true) {
    if (auto st = (*capture)->Begin(); !st) {
      // Ended here, a start that a passing want of descriptors or memory
      // refused would leave the profile off for the rest of the run: it is
      // tried again after the interval, told once while it lasts.
      if (!core::IsResourceShortage(st.error())) return st;
      if (!short_told) logging::Warnf("%v; trying again every %v", st.error(), spec->interval);
      short_told = true;
      if (!core::SleepFor(run.ctx, spec->interval, clock)) {
        return run.ctx.Err().value_or(core::ErrCanceled());
      }
      continue;
    }
    short_told = false;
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
