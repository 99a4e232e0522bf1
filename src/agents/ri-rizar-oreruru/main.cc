// main.cc: the agent's entry. The start-up (agentcore/startup.cc) runs the
// option step (the option set's record, the parameter store, the agent's and
// the common options, the common start-up, the post-parse rules), the
// features, the senders, the connection and the pollers, and then waits;
// the process ends through the signal task and the shutdown hook.
#include <malloc.h>

#include "agents/common/fatal.h"
#include "agents/ri-rizar-oreruru/agentcore/startup.h"
#include "config/config.h"
#include "core/clock.h"
#include "core/exit.h"

namespace {

// Hands the allocator's free pages back to the system every few seconds.
// Every poll builds rows, payloads and texts and frees them again; the C
// library keeps what was freed inside its arenas, and with forty-odd tasks
// allocating in turn the free space ends up in scattered pages that stay
// resident (about 0.5 MiB in a steady run). Runs on the clock's timer thread.
void trimHeapEvery(core::Duration every) {
  core::RealClock().AfterFunc(every, [every] {
    malloc_trim(0);
    trimHeapEvery(every);
  });
}

int run(int argc, char** argv) {
  config::SetProcessArgs(argc, argv);
  return agents::ri_rizar_oreruru::agentcore::Main();  // 0 after -version, -help, -help-secret, -license
}

}  // namespace

// libcurl's RTMP and LDAP support load GnuTLS into the process, which the
// agent never uses (its TLS is OpenSSL's, and only http and https are
// allowed). GnuTLS initialises itself as it loads (its configuration, its
// crypto back-ends, PKCS#11), about 0.7 MiB resident for nothing; it asks
// this hook first and skips that when the answer is non-zero. Code that does
// use GnuTLS initialises it explicitly, as librtmp and libldap do. The symbol
// is exported from the program (CMakeLists.txt) so the library's call finds
// it; a GnuTLS without the hook never calls it.
extern "C" int _gnutls_global_init_skip() { return 1; }

int main(int argc, char** argv) {
  // The C library's malloc gives each thread that allocates an arena of its
  // own, up to eight per core; the agent's forty-odd tasks, idle most of the
  // time, each kept one with its own free chunks (about 2 MiB resident in
  // all). Two arenas serve them: set before the first task starts.
  mallopt(M_ARENA_MAX, 2);
  core::InitProcess();
  trimHeapEvery(std::chrono::seconds(5));
  // A panic that reaches the top ends the process through the one panic path.
  core::Exit(agents::common::CatchPanic([&] { return run(argc, argv); }));
}
