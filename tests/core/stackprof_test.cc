// stackprof_test.cc: the task and wait registries behind the runtime profiles.
#include "core/stackprof.h"

#include <gtest/gtest.h>

#include <system_error>

#include "core/chan.h"
#include "core/latch.h"
#include "core/task.h"
#include "testlib/nothreads/no_threads.h"

namespace core::stackprof {
namespace {

int64_t total(const std::vector<StackCount>& v) {
  int64_t n = 0;
  for (const auto& s : v) n += s.count;
  return n;
}

// Task starts counted under a recorded stack (not the empty one).
int64_t withStacks(const std::vector<StackCount>& v) {
  int64_t n = 0;
  for (const auto& s : v) n += s.frames.empty() ? 0 : s.count;
  return n;
}

// A task counts as live while it runs and leaves the live profile when it
// ends; its creation stays in the thread-creation profile, under its stack
// once task stacks are on (off until something turns them on).
TEST(StackProf, TasksAreLiveUntilTheyEnd) {
  SetTaskStacks(true);
  int64_t created = total(ThreadCreations());
  int64_t created_with_stack = withStacks(ThreadCreations());
  int64_t running = total(LiveTasks());
  Latch release;
  Latch started;
  Task t = StartTask("stackprof-test", [&] {
    started.Set();
    release.Wait();
  });
  started.Wait();
  EXPECT_EQ(total(ThreadCreations()), created + 1);
  EXPECT_EQ(total(LiveTasks()), running + 1);
  EXPECT_EQ(withStacks(ThreadCreations()), created_with_stack + 1);
  release.Set();
  t.Join();
  EXPECT_EQ(total(LiveTasks()), running);
  EXPECT_EQ(total(ThreadCreations()), created + 1);
  SetTaskStacks(false);
}

// A task whose thread cannot start (the thread limit) never runs, so it must
// not stay in the live profile: callers that take the failure and try again
// (bounded lookups on every dial) would otherwise grow it by one each time.
TEST(StackProf, TaskThatCannotStartIsNotLive) {
  int64_t running = total(LiveTasks());
  {
    testlib::NoThreadCanStart limit;
    for (int i = 0; i < 3; ++i) {
      EXPECT_THROW(StartTask("stackprof-nostart", [] {}), std::system_error);
    }
  }
  EXPECT_EQ(total(LiveTasks()), running);
}

// With task stacks off (as a process starts), a task start is still counted,
// under the empty stack and without unwinding; switched on, stacks are
// recorded.
TEST(StackProf, TaskStacksOffCountsUnderTheEmptyStack) {
  auto emptyCount = [](const std::vector<StackCount>& v) {
    for (const auto& s : v) {
      if (s.frames.empty()) return s.count;
    }
    return int64_t(0);
  };
  int64_t created = total(ThreadCreations());
  int64_t empty_before = emptyCount(ThreadCreations());
  StartTask("stackprof-off", [] {}).Join();
  SetTaskStacks(true);
  EXPECT_EQ(total(ThreadCreations()), created + 1);
  EXPECT_EQ(emptyCount(ThreadCreations()), empty_before + 1);
  StartTask("stackprof-on", [] {}).Join();
  EXPECT_EQ(total(ThreadCreations()), created + 2);
  EXPECT_EQ(emptyCount(ThreadCreations()), empty_before + 1);
  SetTaskStacks(false);
}

// A send on a hand-off channel with no receiver always blocks: with rate 1
// it is recorded, with sampling off nothing is, so a channel pays nothing
// when no profile runs.
TEST(StackProf, BlockedSendIsSampledOnlyWhenOn) {
  Chan<int> ch(0);
  auto run = [&] {
    Task t = StartTask("receiver", [&] { EXPECT_EQ(ch.Receive(), 1); });
    EXPECT_TRUE(ch.Send(1));
    t.Join();
  };
  int64_t before = total(BlockProfile());
  run();
  EXPECT_EQ(total(BlockProfile()), before);
  int64_t old = SetBlockRate(1);
  run();
  SetBlockRate(old);
  auto prof = BlockProfile();
  EXPECT_GE(total(prof), before + 1);
  int64_t nanos = 0;
  for (const auto& s : prof) nanos += s.nanos;
  EXPECT_GT(nanos, 0);
}

TEST(StackProf, TextForm) {
  std::vector<StackCount> v{{{reinterpret_cast<void*>(0x10), reinterpret_cast<void*>(0x2f)}, 3, 70}};
  std::string text = WriteText("block", v, /*with_nanos=*/true);
  EXPECT_EQ(text.substr(0, text.find("\n\n") + 1), "block profile: total 3\n3 70 @ 0x10 0x2f\n");
  text = WriteText("tasks", v, /*with_nanos=*/false);
  EXPECT_EQ(text.substr(0, text.find("\n\n") + 1), "tasks profile: total 3\n3 @ 0x10 0x2f\n");
}

}  // namespace
}  // namespace core::stackprof
