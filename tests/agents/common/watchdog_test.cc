// The 5-second watchdog forces the exit status even when the FATAL line can
// never be written: standard error is a pipe that is full and never read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "agents/common/child_process.h"

namespace {

using namespace std::chrono_literals;

// A pipe whose buffer is already full: the next write blocks for ever.
struct FullPipe {
  int fds[2] = {-1, -1};
  FullPipe() {
    if (pipe(fds) != 0) return;
    fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    std::string chunk(4096, 'x');
    while (write(fds[1], chunk.data(), chunk.size()) > 0) {
    }
    while (write(fds[1], "x", 1) > 0) {
    }
    fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) & ~O_NONBLOCK);
  }
  ~FullPipe() {
    close(fds[0]);
    close(fds[1]);
  }
};

// The watchdog fires after 5 s; a sanitizer build starts and runs the
// children several times slower, so it gets more room.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr std::chrono::seconds kLimit(10);
#else
constexpr std::chrono::seconds kLimit(6);
#endif

TEST(Watchdog, ForcesTheStatusWhenStandardErrorNeverDrains) {
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"--throw-in-thread"}, 125},  // the unexpected-panic path
      {{"--fatal", "3"}, 3},          // the coded fatal exits
      {{"--fatal", "7"}, 7},
  };
  // All at once: each takes the 5 s of its watchdog.
  std::vector<FullPipe> pipes(std::size(cases));
  std::vector<testutil::Child> children;
  for (size_t i = 0; i < std::size(cases); ++i) {
    ASSERT_GE(pipes[i].fds[1], 0);
    children.push_back(testutil::Spawn(testutil::toolPath("runprobe"), cases[i].args, -1, pipes[i].fds[1]));
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto e = testutil::Wait(children[i], kLimit);
    SCOPED_TRACE(cases[i].args[0]);
    ASSERT_TRUE(e.exited) << "no exit within " << kLimit.count() << " s";
    EXPECT_EQ(e.status, cases[i].status);
    EXPECT_GE(e.after, 4s) << "standard error was not blocked: the test proves nothing";
  }
}

}  // namespace
