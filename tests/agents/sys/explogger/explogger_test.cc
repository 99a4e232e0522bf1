// The back-off logger: doubling pauses, reset on success, the first error.
#include "agents/sys/explogger/explogger.h"

#include <gtest/gtest.h>

namespace agents::sys::explogger {
namespace {

using namespace std::chrono_literals;
const core::WallTime kT0 = core::WallTime(std::chrono::seconds(1'700'000'000));

TEST(ExpLogger, PausesDoubleAndASuccessResets) {
  std::vector<int> logged;  // seconds at which a line was written
  int now_s = 0;
  auto log = NewExpLogger(10, [&](const std::string& prefix, const core::Error& e) {
    EXPECT_EQ(prefix, "CW/GetLogEvents:");
    EXPECT_EQ(e.text(), "throttled");
    logged.push_back(now_s);
  }, "CW/GetLogEvents:");
  for (now_s = 0; now_s <= 3; ++now_s) {
    EXPECT_FALSE(log->VerifyNoError(kT0 + std::chrono::seconds(now_s), core::Error("throttled")));
    if (now_s == 0) {
      EXPECT_TRUE(log->IsFirstError());
    }
  }
  EXPECT_EQ(logged, (std::vector<int>{0, 3}));
  EXPECT_FALSE(log->IsFirstError());
  now_s = 4;
  EXPECT_TRUE(log->VerifyNoError(kT0 + 3500ms, std::nullopt));
  log->Error(kT0 + 4s, core::Error("throttled"));
  EXPECT_EQ(logged, (std::vector<int>{0, 3, 4})) << "logged at once after a reset";
}

TEST(ExpLogger, PauseStopsGrowingAtTheMaximum) {
  int lines = 0;
  auto log = NewExpLogger(3, [&](const std::string&, const core::Error&) { ++lines; }, "p");
  // Pauses 2, 4, 8, 8, 8 seconds: lines at 0, 3, 8, 17, 26, 35.
  for (int s = 0; s <= 35; ++s) log->Error(kT0 + std::chrono::seconds(s), core::Error("x"));
  EXPECT_EQ(lines, 6);
  EXPECT_FALSE(log->VerifySuccess(kT0 + 36s, false));
  EXPECT_TRUE(log->VerifySuccess(kT0 + 37s, true));
}

// Guards the wall clock set back during a failure: no line was written until
// the clock had come back to the next-log time, the whole length of the step.
TEST(ExpLogger, ClockSetBackLogsAtOnceThenPausesAgain) {
  for (int back : {600, 86'400}) {
    std::vector<int> logged;
    int now_s = 0;
    auto log = NewExpLogger(10, [&](const std::string&, const core::Error&) { logged.push_back(now_s); }, "p");
    auto fail = [&](int s) {
      now_s = s;
      log->Error(kT0 + std::chrono::seconds(s), core::Error("x"));
    };
    for (int s = 0; s <= 3; ++s) fail(s);  // lines at 0 and 3; the next after 7
    fail(4 - back);
    fail(5 - back);
    fail(4 - back + 8);
    fail(4 - back + 9);
    EXPECT_EQ(logged, (std::vector<int>{0, 3, 4 - back, 4 - back + 9})) << back;
  }
}

// A retry whose failure changes tells the new one at once, within the pause
// the old one had reached; the same one again waits out its pauses.
TEST(ExpLoggerByCode, AChangedFailureIsToldAtOnce) {
  std::vector<std::string> logged;  // "second:text" of each line
  int now_s = 0;
  ExpLoggerByCode log(10, [&](const std::string&, const core::Error& e) {
    logged.push_back(std::to_string(now_s) + ":" + e.text());
  });
  struct Try {
    int s;
    const char* code;  // none: a success
  };
  const Try tries[] = {{0, "A"}, {1, "A"}, {1, "B"}, {2, "B"}, {3, "B"}, {4, "A"}, {5, "A"}, {6, nullptr}, {6, "A"}};
  for (const Try& t : tries) {
    now_s = t.s;
    if (t.code == nullptr) {
      log.Reset();
      continue;
    }
    log.Error(kT0 + std::chrono::seconds(t.s), t.code, core::Error(std::string("failed ") + t.code));
  }
  EXPECT_EQ(logged, (std::vector<std::string>{"0:failed A", "1:failed B", "4:failed A", "6:failed A"}));
}

}  // namespace
}  // namespace agents::sys::explogger
