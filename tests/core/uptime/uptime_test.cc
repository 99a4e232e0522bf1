// The uptime counter: starts at 1, discards the first tick.
#include "core/uptime/uptime.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/panic.h"

namespace core::uptime {
namespace {

TEST(Uptime, CounterDiscardsTheFirstTick) {
  Counter c;
  const uint32_t want[] = {1, 2, 3, 4};  // after 1, 2, 3, 4 ticks
  EXPECT_EQ(c.Get(), 1u);
  for (uint32_t w : want) {
    c.Tick();
    EXPECT_EQ(c.Get(), w);
  }
}

// Taken during static initialisation, next to the counter's own start.
const auto g_process_start = std::chrono::steady_clock::now();

TEST(Uptime, ProcessCounterCountsWholeSecondsFromTheSecondTick) {
  using namespace std::chrono_literals;
  if (std::chrono::steady_clock::now() - g_process_start < 500ms) {
    EXPECT_EQ(GetUptimeSeconds(), 1u) << "right after start";
  }
  std::this_thread::sleep_until(g_process_start + 2500ms);
  uint32_t v = GetUptimeSeconds();
  // Two ticks have come (the first discarded); a generous bound either way.
  EXPECT_GE(v, 2u);
  EXPECT_LE(v, 3u);
}

// The counter's task starts during static initialisation, before main. A
// process that cannot start it (at its thread limit) ends through the panic
// path with the panic status and report, not by an abort of the C++ runtime.
// This test program is run again where a new thread's stack (the size of the
// stack limit) does not fit in the address space left to it.
TEST(Uptime, AFailedStartIsAPanic) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve more address space than the limit leaves";
#endif
  constexpr rlim_t kStack = rlim_t{1} << 30, kSpace = rlim_t{512} << 20;
  rlimit stack;
  ASSERT_EQ(getrlimit(RLIMIT_STACK, &stack), 0);
  if (stack.rlim_max != RLIM_INFINITY && stack.rlim_max < kStack) GTEST_SKIP() << "hard stack limit";
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(out[1], STDERR_FILENO);
    close(out[0]);
    stack.rlim_cur = kStack;
    rlimit space;
    getrlimit(RLIMIT_AS, &space);
    space.rlim_cur = kSpace;
    if (setrlimit(RLIMIT_STACK, &stack) != 0 || setrlimit(RLIMIT_AS, &space) != 0) _exit(90);
    execl("/proc/self/exe", "core_uptime_test", "--gtest_filter=-*", static_cast<char*>(nullptr));
    _exit(91);
  }
  close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status) << "\n" << text;
  EXPECT_EQ(WEXITSTATUS(status), kPanicExitStatus) << text;
  EXPECT_NE(text.find("PANIC: "), std::string::npos) << text;
  EXPECT_NE(text.find("[uptime]"), std::string::npos) << text;
}

}  // namespace
}  // namespace core::uptime
