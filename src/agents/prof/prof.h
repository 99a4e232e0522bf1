// prof.h: Profile, which captures one kind of runtime profile of the agent's
// own process at a fixed interval and uploads each capture to the service.
//
//   core::StartTask("profile", [api, host, name, opt] {
//     auto st = agents::prof::Profile(*api, host, name, opt);
//     logging::Print(st.error().text());    // it returns only on an error
//   });
//
// The option text is "type/interval" (option.h); what each type holds is
// described in capture.h.
#pragma once

#include <cstdint>
#include <string_view>

#include "api-client/client.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/result.h"

namespace agents::prof {

struct RunOptions {
  // Cancelling it ends Profile with the context's error (the agent never
  // does: the profiler lives as long as the process).
  core::Context ctx = core::Context::Background();
  core::Clock* clock = nullptr;  // null: the real clock
};

// Returns only on an error: an option error, a profile type that cannot be
// set up, a failure to start CPU sampling, or the end of run.ctx. Upload
// failures are logged at WARN and the next capture follows; so is a start of
// CPU sampling refused for want of descriptors or memory (logged once while
// it lasts).
core::Status Profile(api_client::Client& api, uint64_t host_id, std::string_view agent_name,
                     std::string_view option, const RunOptions& run = {});

}  // namespace agents::prof
