// The runprobe tool end to end: the runner's restarts and give-up, and an
// exception escaping a plain thread, as whole processes.
#include <gtest/gtest.h>

#include "agents/common/child_process.h"

namespace {

using namespace std::chrono_literals;
using testutil::Spawn;
using testutil::TempFile;
using testutil::Wait;

size_t count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

TEST(Runprobe, PanicsThreeTimesThenFinishes) {
  TempFile out, err;
  auto c = Spawn(testutil::toolPath("runprobe"), {"--panics", "3"}, out.fd(), err.fd());
  auto e = Wait(c, 30s);
  ASSERT_TRUE(e.exited);
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(out.Read(), "3\n");
  EXPECT_EQ(count(err.Read(), "[WARN] pid["), 3u) << err.Read();
  EXPECT_EQ(count(err.Read(), "[gritwise] runprobe panic "), 3u);
}

// A task that panics on every start: the runner gives up after the rate has
// stayed above 1/s for 5 s, and its log stays small.
TEST(Runprobe, PanicAlwaysGivesUpWith125) {
  TempFile out, log;
  auto c = Spawn(testutil::toolPath("runprobe"),
                 {"--panic-always", "--rate", "1", "--timeout", "5", "--log-file", log.path()},
                 out.fd(), -1);
  auto e = Wait(c, 60s);
  ASSERT_TRUE(e.exited);
  EXPECT_EQ(e.status, 125);
  EXPECT_GE(e.after, 4s) << "gave up before the time-out";
  std::string text = log.Read();
  EXPECT_EQ(count(text, "[FATAL] pid["), 1u);
  EXPECT_NE(text.find("PANIC: giving up after "), std::string::npos) << text.substr(0, 2000);
  // Bounded: a few stacks per second, however many panics there were.
  EXPECT_LE(count(text, "[gritwise] runprobe panic "), 3u * 8);
  EXPECT_GE(count(text, "more panics were not logged"), 1u);
  EXPECT_EQ(out.Read(), "") << "the process must not report a count";
}

TEST(Runprobe, ExceptionEscapingAPlainThreadEndsWith125) {
  TempFile err;
  auto c = Spawn(testutil::toolPath("runprobe"), {"--throw-in-thread"}, -1, err.fd());
  auto e = Wait(c, 30s);
  ASSERT_TRUE(e.exited);
  EXPECT_EQ(e.status, 125);
  std::string text = err.Read();
  EXPECT_NE(text.find("[FATAL] pid["), std::string::npos) << text;
  EXPECT_NE(text.find("PANIC: runprobe panic 0 [task thread-"), std::string::npos) << text;
  EXPECT_NE(text.find("panicNow"), std::string::npos) << "the stack of the throw: " << text;
}

TEST(Runprobe, RefusesBadArguments) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {}, {"--panics"}, {"--panics", "-1"}, {"--fatal", "300"}, {"--bogus"},
           // Rates and limits must be finite and fit the runner's durations.
           {"--panic-always", "--timeout", "inf"}, {"--panic-always", "--timeout", "nan"},
           {"--panic-always", "--timeout", "1e300"}, {"--panic-always", "--rate", "inf"},
           {"--panic-always", "--rate", "nan"}}) {
    auto e = Wait(Spawn(testutil::toolPath("runprobe"), args, -1, -1), 30s);
    EXPECT_TRUE(e.exited) << testing::PrintToString(args);
    EXPECT_EQ(e.status, 2) << testing::PrintToString(args);
  }
}

}  // namespace
