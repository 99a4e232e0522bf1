// The test runner's own guarantees: output collected, exit status passed on,
// and a program that hangs ended instead of holding its test for good.
#include "testlib/run/run.h"

#include <gtest/gtest.h>

namespace {

TEST(Run, CollectsOutputAndStatus) {
  auto rr = testlib::Run({"sh", "-c", "echo out; echo err >&2; exit 3"}, true);
  EXPECT_EQ(rr.status, 3);
  EXPECT_EQ(rr.out, "out\nerr\n");
  EXPECT_EQ(testlib::Run({"/nonexistent/program"}).status, 127);
}

TEST(Run, HungProgramIsEndedAtItsLimit) {
  // The shell's exec keeps the alarm armed in the fork; the program that
  // replaces it sleeps far past the one-second limit.
  auto rr = testlib::internal::runCollecting(
      {"sh", "-c", "echo started; exec sleep 30"},
      [](int w) {
        dup2(w, 1);
        return true;
      },
      1);
  EXPECT_EQ(rr.status, -1);
  EXPECT_EQ(rr.out, "started\n");
}

}  // namespace
