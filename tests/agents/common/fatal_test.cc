// The fatal exits and the unexpected-panic path, in child processes.
#include "agents/common/fatal.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "core/exit.h"
#include "core/task.h"
#include "log/log.h"

namespace agents::common {
namespace {

[[gnu::noinline]] void throwBoomFromHere() { throw std::runtime_error("boom"); }

// Makes every later thread start fail as it does at the process's thread
// limit: each new thread asks for a 1 GiB stack, and the address space left
// is a quarter of that (room enough for the reporting itself).
void noThreadCanStart() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, size_t{1} << 30);
  pthread_setattr_default_np(&attr);
  pthread_attr_destroy(&attr);
  unsigned long pages = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr || std::fscanf(f, "%lu", &pages) != 1) std::abort();
  std::fclose(f);
  rlimit lim;
  getrlimit(RLIMIT_AS, &lim);
  lim.rlim_cur = pages * sysconf(_SC_PAGESIZE) + (size_t{256} << 20);
  if (setrlimit(RLIMIT_AS, &lim) != 0) std::abort();
}

class FatalDeathTest : public testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(FatalDeathTest, CatchPanicWritesTheValueAndTheThrowersStack) {
  EXPECT_EXIT(CatchPanic([] {
                throwBoomFromHere();
                return 0;
              }),
              testing::ExitedWithCode(125),
              // The stack is the thrower's, with names from the debug information.
              R"(\[FATAL\] pid\[[0-9]+\] PANIC: boom \[task main\]
  (agents::common::\(anonymous namespace\)::)?throwBoomFromHere)");
}

TEST_F(FatalDeathTest, PanicLineKeepsThePidBelowInfo) {
  EXPECT_EXIT(
      {
        logging::SetLevel(1);
        CatchPanic([] {
          core::Panic("invalid state");
          return 0;
        });
      },
      testing::ExitedWithCode(125), R"(\[FATAL\] pid\[[0-9]+\] PANIC: invalid state )");
}

TEST_F(FatalDeathTest, DisabledLoggingStillExitsWithTheStatus) {
  EXPECT_EXIT(
      {
        logging::SetLevel(0);
        CatchPanic([] {
          throw 42;
          return 0;
        });
      },
      testing::ExitedWithCode(125), "^$");
}

TEST_F(FatalDeathTest, UnknownTypesGetAText) {
  EXPECT_EXIT(CatchPanic([] {
                throw 42;
                return 0;
              }),
              testing::ExitedWithCode(125), R"(PANIC: unknown panic \(int\) )");
}

TEST_F(FatalDeathTest, EscapesFromTasksAndThreadsTakeTheSamePath) {
  EXPECT_EXIT(
      {
        InstallPanicHandler();
        core::StartTask("poller", [] { throwBoomFromHere(); }).Join();
      },
      testing::ExitedWithCode(125), R"(\[FATAL\] pid\[[0-9]+\] PANIC: boom \[task poller\])");
  EXPECT_EXIT(
      {
        InstallPanicHandler();
        std::thread([] { throwBoomFromHere(); }).join();
      },
      testing::ExitedWithCode(125),
      R"(\[FATAL\] pid\[[0-9]+\] PANIC: boom \[task thread-[0-9]+ via terminate\])");
  EXPECT_EXIT(
      {
        InstallPanicHandler();
        std::terminate();
      },
      testing::ExitedWithCode(125), R"(PANIC: unknown panic \(no exception\) \[task main via terminate\])");
}

TEST_F(FatalDeathTest, CodedExits) {
  struct Case {
    int status;
    const char* want;
  } cases[] = {
      {2, R"(\[FATAL\] pid\[[0-9]+\] could not connect: refused after 3 attempts)"},
      {3, R"(\[FATAL\] pid\[[0-9]+\] API token missing)"},
      {4, R"(\[FATAL\] pid\[[0-9]+\] bad proxy x)"},
      {7, R"(\[FATAL\] pid\[[0-9]+\] config fetch failed 500)"},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          switch (c.status) {
            case 2: Fatalf(2, "could not connect: %s after %d attempts", "refused", 3);
            case 3: Fatalln(3, "API token missing");
            case 4: Fatalln(4, "bad proxy", "x");
            default: Fatalln(c.status, "config fetch failed", 500);
          }
        },
        testing::ExitedWithCode(c.status), c.want);
  }
  EXPECT_EXIT(
      {
        logging::SetLevel(0);
        Fatalln(3, "not written");
      },
      testing::ExitedWithCode(3), "^$");
}

// The exits arm their watchdog first; when that thread cannot start either
// (the very failure being reported, often), they still write their line and
// end with their own status, and the watchdog still fires.
TEST_F(FatalDeathTest, ExitsWhenNoThreadCanStart) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve more address space than the limit leaves";
#endif
  EXPECT_EXIT(CatchPanic([] {
                noThreadCanStart();
                core::StartTask("poller", [] {}).Join();
                return 0;
              }),
              testing::ExitedWithCode(125), R"(\[FATAL\] pid\[[0-9]+\] PANIC: .* \[task main\])");
  EXPECT_EXIT(
      {
        InstallPanicHandler();
        noThreadCanStart();
        Fatalln(3, "API token missing");
      },
      testing::ExitedWithCode(3), R"(\[FATAL\] pid\[[0-9]+\] API token missing)");
  EXPECT_EXIT(
      {
        noThreadCanStart();
        core::ArmWatchdog(7, std::chrono::milliseconds(300));
        for (;;) pause();
      },
      testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace agents::common
