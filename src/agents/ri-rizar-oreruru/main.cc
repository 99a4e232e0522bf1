// main.cc: the agent's entry. The start-up (agentcore/startup.cc) runs the
// option step (the option set's record, the parameter store, the agent's and
// the common options, the common start-up, the post-parse rules), the
// features, the senders, the connection and the pollers, and then waits;
// the process ends through the signal task and the shutdown hook.
#include <malloc.h>

#include "agents/common/fatal.h"
#include "agents/ri-rizar-oreruru/agentcore/startup.h"
#include "config/config.h"
#include "core/exit.h"

namespace {

int run(int argc, char** argv) {
  config::SetProcessArgs(argc, argv);
  return agents::ri_rizar_oreruru::agentcore::Main();  // 0 after -version, -help, -help-secret, -license
}

}  // namespace

int main(int argc, char** argv) {
  // The C library's malloc gives each thread that allocates an arena of its
  // own, up to eight per core; the agent's forty-odd tasks, idle most of the
  // time, each kept one with its own free chunks (about 2 MiB resident in
  // all). Two arenas serve them: set before the first task starts.
  mallopt(M_ARENA_MAX, 2);
  core::InitProcess();
  // A panic that reaches the top ends the process through the one panic path.
  core::Exit(agents::common::CatchPanic([&] { return run(argc, argv); }));
}
