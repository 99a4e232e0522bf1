// Action timers on a fake clock: overrun and stale reports, their log lines
// and events, the moving average, and the events at the fake service.
#include "agents/action/action.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>

#include "agents/checkin/harness.h"
#include "api-client/recording_sink.h"

namespace agents::action {
namespace {

using namespace std::chrono_literals;
using agents::testing::LogCapture;
using agents::testing::ServiceTest;
using agents::testing::WaitUntil;

using api_client::testing::RecordingSink;

TEST(LevelOf, OnlyTheThreeExactTextsAreRecognised) {
  using L = logging::LogLevel;
  for (auto [text, level] : std::vector<std::pair<std::string, L>>{{"crit", L::kError},
                                                                   {"info", L::kInfo},
                                                                   {"warn", L::kWarn},
                                                                   {"error", L::kDebug},
                                                                   {"Warn", L::kDebug},
                                                                   {"", L::kDebug}}) {
    EXPECT_EQ(LevelOf(text), level) << text;
  }
}

class TimerTest : public ::testing::Test {
 protected:
  TimerOptions opts(TimerOptions o = {}) {
    o.Clock = &clock_;
    o.Client = sink_;
    return o;
  }
  core::FakeClock clock_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  LogCapture log_{6};
};

TEST_F(TimerTest, NoLimitNeverReportsButMayLogCompletion) {
  TimerOptions o = opts({.LogCompletion = true});
  Timer t = NewEWMATimer(nullptr, 1, "scan", &o, nullptr);
  clock_.Advance(2h);
  EXPECT_EQ(t.Done(), 2h);
  EXPECT_FALSE(t.Exceeded());
  EXPECT_TRUE(sink_->Events().empty());
  auto lines = log_.Grep("Stale Action: Action \"scan\" completed after 2h0m0s");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[DEBUG] ", 0), 0u);
}

TEST_F(TimerTest, OverrunAtCritWritesAnErrorLineAndSendsAnEvent) {
  TimerOptions o = opts({.MaxExpected = 1s, .LevelDone = "crit"});
  Timer t = NewEWMATimer(nullptr, 42, "getSizeMetrics", &o, nullptr);
  clock_.Advance(2s);
  EXPECT_EQ(t.Done(), 2s);
  EXPECT_TRUE(t.Exceeded());
  auto lines = log_.Grep("Stale Action: Action \"getSizeMetrics\" completed after 2s");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[ERROR] ", 0), 0u) << lines[0];
  ASSERT_TRUE(WaitUntil([&] { return sink_->Events().size() == 1; }));
  auto e = sink_->Events()[0];
  EXPECT_EQ(e.Type, "Stale Action");
  EXPECT_EQ(e.Level, "crit");
  EXPECT_EQ(e.Host, 42u);
  EXPECT_EQ(e.Message, "Action \"getSizeMetrics\" completed after 2s");
  EXPECT_EQ(e.UUID.size(), 32u);
  // A second Done returns the first run time and reports nothing.
  clock_.Advance(5s);
  EXPECT_EQ(t.Done(), 2s);
  EXPECT_EQ(log_.Grep("completed after").size(), 1u);
}

TEST_F(TimerTest, StaleReportWhileRunningThenExceededAtDone) {
  TimerOptions o = opts({.Stale = 60s});
  Timer t = NewEWMATimer(nullptr, 1, "getIndexMetrics", &o, nullptr);
  clock_.Advance(60s);
  auto stale = log_.Grep("getIndexMetrics: Action \"getIndexMetrics\" stale after 1m0s");
  ASSERT_EQ(stale.size(), 1u) << "no report at the deadline";
  EXPECT_EQ(stale[0].rfind("[WARN] ", 0), 0u);
  clock_.Advance(30s);
  EXPECT_EQ(t.Done(), 90s);
  EXPECT_TRUE(t.Exceeded()) << "the stale deadline passed before Done";
  EXPECT_EQ(log_.Grep("Stale Action: Action \"getIndexMetrics\" completed after 1m30s").size(), 1u);
  ASSERT_TRUE(WaitUntil([&] { return sink_->Events().size() == 2; }));
}

TEST_F(TimerTest, DoneBeforeTheDeadlineCancelsTheStaleReport) {
  TimerOptions o = opts({.Stale = 60s});
  Timer t = NewEWMATimer(nullptr, 1, "quick", &o, nullptr);
  clock_.Advance(10s);
  t.Done();
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  clock_.Advance(2min);
  EXPECT_FALSE(t.Exceeded());
  EXPECT_TRUE(log_.Grep("stale after").empty());
}

// With no thread to be had for sending an event (the thread or memory limit,
// just when actions run late), both reports log the failure and go on. The
// stale report runs on the clock's timer thread: the exception escaping it
// ended the whole process.
TEST_F(TimerTest, EventThatCannotGetATaskIsLoggedNotThrown) {
  TimerOptions o = opts({.MaxExpected = 1s, .Stale = 60s});
  o.StartSend = [](std::function<void()>) {
    throw std::system_error(EAGAIN, std::generic_category());
  };
  Timer t = NewEWMATimer(nullptr, 1, "getSizeMetrics", &o, nullptr);
  EXPECT_NO_THROW(clock_.Advance(60s)) << "the stale report";
  EXPECT_EQ(log_.Grep("getSizeMetrics: Action \"getSizeMetrics\" stale after 1m0s").size(), 1u);
  core::Duration d{};
  EXPECT_NO_THROW(d = t.Done()) << "the overrun report";
  EXPECT_EQ(d, 60s);
  EXPECT_TRUE(t.Exceeded());
  EXPECT_EQ(log_.Grep("failed to send 'Stale Action' event").size(), 2u);
  EXPECT_TRUE(sink_->Events().empty());
}

// One slow run among many quick ones does not count as an overrun while the
// smoothed run time stays within the limit; the message names the average.
TEST_F(TimerTest, MovingAverageDecides) {
  auto ctx = NewEWMAContext(opts({.MaxExpected = 1s}), ewma::NewMovingAverage());
  for (int i = 0; i < 30; ++i) {
    Timer t = ctx->Start("q");
    clock_.Advance(100ms);
    t.Done();
    EXPECT_FALSE(t.Exceeded());
  }
  Timer slow = ctx->Start("q");
  clock_.Advance(3s);
  EXPECT_EQ(slow.Done(), 3s) << "Done returns the real run time";
  EXPECT_FALSE(slow.Exceeded());
  EXPECT_TRUE(log_.Grep("completed after 3s").empty());
}

class StaleActionServiceTest : public ServiceTest {};

TEST_F(StaleActionServiceTest, StaleActionEventsReachTheService) {
  LogCapture log(4);
  core::FakeClock clock;
  SetDefaults(client_, 77, TimerOptions{.Stale = kDefaultStale, .Clock = &clock});
  {
    Timer t = Start("statements", /*max_expected=*/5s, /*stale=*/0s);
    clock.Advance(60s);
    clock.Advance(15s);
    t.Done();
  }
  ASSERT_TRUE(WaitForRequestsTo("/events", 2));
  auto reqs = RequestsTo("/events");
  std::vector<std::string> msgs;
  for (auto& r : reqs) {
    auto b = r.BodyJson();
    EXPECT_EQ(b["type"], "Stale Action");
    EXPECT_EQ(b["level"], "warn");
    EXPECT_EQ(b["host"], 77);
    msgs.push_back(b["message"]);
  }
  std::sort(msgs.begin(), msgs.end());
  EXPECT_EQ(msgs, (std::vector<std::string>{"Action \"statements\" completed after 1m15s",
                                            "Action \"statements\" stale after 1m0s"}));
  EXPECT_EQ(log.Grep("[WARN] pid[").size(), 2u);
  SetDefaults(nullptr, 0, {});
  // The service records a request before its sender has read the answer:
  // the event tasks still hold the client until they are done, and must not
  // outlive the test (or the process's static errors they read).
  EXPECT_TRUE(WaitUntil([&] { return client_.use_count() == 1; }));
}

}  // namespace
}  // namespace agents::action
