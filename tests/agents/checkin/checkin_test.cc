// Check-ins: the "Exited" mapping, handles after exit, exit on unwinding,
// the watchdog on a fake clock, and the check-in schedule against the fake
// service.
#include "agents/checkin/checkin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "agents/checkin/harness.h"
#include "core/panic.h"

namespace agents::checkin {
namespace {

using namespace std::chrono_literals;
using agents::testing::Answer;
using agents::testing::LogCapture;
using agents::testing::ServiceTest;
using agents::testing::WaitUntil;

TEST(Update, ExitedTakesItsMeaningFromThePreviousStatus) {
  struct Case {
    std::string previous;  // written in turn, comma-separated; empty: never written
    std::string stored;
  };
  for (const Case& c : std::vector<Case>{{"", "ExitedOK"},
                                         {"OK", "ExitedOK"},
                                         {"Started", "ExitedOK"},
                                         {"ExitedOK", "ExitedOK"},
                                         {"Warn", "ExitedWarn"},
                                         {"ExitedWarn", "ExitedWarn"},
                                         {"Error", "Exited"},
                                         {"Unfinished", "Exited"},
                                         {"Timeout", "Exited"},
                                         {"Error,Exited", "Exited"}}) {
    Table t;
    for (size_t b = 0, e; b < c.previous.size(); b = e + 1) {
      e = c.previous.find(',', b);
      if (e == std::string::npos) e = c.previous.size();
      t.Update("task", c.previous.substr(b, e - b), "");
    }
    EXPECT_EQ(t.Update("task", "Exited", ""), c.stored) << "after " << c.previous;
    EXPECT_EQ(t.Status("task"), c.stored);
  }
  Table t;
  EXPECT_EQ(t.Update("task", "Warn", "slow"), "Warn");
  auto tasks = t.Tasks();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].Event, "slow");
}

TEST(State, MethodsWriteThroughAndNotifyTheSubscriber) {
  Table t;
  StatePtr st = t.Start("getBgwriter");
  EXPECT_EQ(st->Get(), "Started");
  std::vector<std::string> seen;
  st->Subscribe([&](const std::string& s) { seen.push_back(s); });
  st->Warn("w");
  st->Error("e");
  st->Unfinished("u");
  st->CondOk(false);
  st->CondOk(true);
  st->Ok();
  st->Exit();
  EXPECT_EQ(seen, (std::vector<std::string>{"Warn", "Error", "Unfinished", "Error", "OK", "OK",
                                            "ExitedOK"}));
  EXPECT_EQ(st->Name(), "getBgwriter");
}

// A late write from a task that already said it was done is a bug in that
// task, not a state the service should see.
TEST(State, WriteAfterExitPanicsWithTheTaskName) {
  Table t;
  StatePtr st = t.Start("sendEvents");
  st->Exit();
  try {
    st->Warn("late");
    FAIL() << "no panic";
  } catch (const core::PanicError& e) {
    EXPECT_STREQ(e.what(), "checkin Warn for exited sendEvents");
  }
  EXPECT_EQ(t.Status("sendEvents"), "ExitedOK");
}

// A task that dies by an exception must not be reported as a clean exit, and
// the guard must neither swallow nor replace the exception.
TEST(ExitGuard, UnwindingRecordsErrorThenExitedAndRethrows) {
  Table t;
  StatePtr st = t.Start("poller");
  std::vector<std::string> seen;
  st->Subscribe([&](const std::string& s) { seen.push_back(s); });
  EXPECT_THROW(
      {
        ExitGuard g(st);
        st->Ok();
        throw std::runtime_error("boom");
      },
      std::runtime_error);
  EXPECT_EQ(t.Status("poller"), "Exited");
  EXPECT_EQ(seen, (std::vector<std::string>{"OK", "Error", "Exited"}));

  StatePtr clean = t.Start("clean");
  { ExitGuard g(clean); }
  EXPECT_EQ(t.Status("clean"), "ExitedOK");

  // An explicit Exit before the guard: the guard leaves it alone.
  StatePtr twice = t.Start("twice");
  {
    ExitGuard g(twice);
    twice->Warn("x");
    twice->Exit();
  }
  EXPECT_EQ(t.Status("twice"), "ExitedWarn");
}

// A plain entry's body: "Started" on entry, "ExitedOK" after a clean end,
// "Exited" (through "Error") when it dies by an exception, and "Started"
// again when the runner starts it anew.
TEST(StartedGuard, ReportsEveryWayOut) {
  Table t;
  {
    StartedGuard g("clean", &t);
    EXPECT_EQ(t.Status("clean"), "Started");
  }
  EXPECT_EQ(t.Status("clean"), "ExitedOK");

  for (int run = 0; run < 2; ++run) {
    EXPECT_THROW(
        {
          StartedGuard g("dies", &t);
          EXPECT_EQ(t.Status("dies"), "Started") << run;
          throw std::runtime_error("boom");
        },
        std::runtime_error);
    EXPECT_EQ(t.Status("dies"), "Exited") << run;
  }
}

// The watchdog writes "Timeout" once per silence, warns at most once a
// minute, and a new write from the task ends the overrun.
TEST(Watchdog, SilentTaskGetsOneTimeoutPerSilence) {
  LogCapture log(3);
  core::FakeClock& clock = agents::testing::LeakedFakeClock();
  Table t(clock);
  StatePtr st = t.StartWithTimeout("connectToDB", 10s);
  std::atomic<int> timeouts{0};
  st->Subscribe([&](const std::string& s) {
    if (s == "Timeout") ++timeouts;
  });
  // Each step lets the watchdog take its wake-up and arm the next one.
  auto advance = [&](core::Duration d) {
    clock.Advance(d);
    ASSERT_TRUE(WaitUntil([&] { return clock.PendingTimers() == 1; }));
  };
  ASSERT_TRUE(WaitUntil([&] { return clock.PendingTimers() == 1; }));
  advance(5s);
  EXPECT_EQ(t.Status("connectToDB"), "Started");
  advance(5s);  // 10 s of silence
  EXPECT_EQ(t.Status("connectToDB"), "Timeout");
  EXPECT_EQ(timeouts.load(), 1);
  for (int i = 0; i < 2; ++i) advance(10s);  // 30 s of silence
  EXPECT_EQ(timeouts.load(), 1);
  EXPECT_EQ(log.Grep("checkin timeout for connectToDB").size(), 1u) << "warned again within 60 s";
  advance(5s);
  st->Warn("retrying");  // at 35 s
  EXPECT_EQ(t.Status("connectToDB"), "Warn");
  advance(5s);
  advance(10s);  // 10 s after the write
  EXPECT_EQ(t.Status("connectToDB"), "Timeout");
  EXPECT_EQ(timeouts.load(), 2);
  // The watchdog wakes at least every 10 s, so one wake falls between 70 s
  // (a minute after the first warning) and 80 s, whichever way its reads of
  // the clock interleave with the test's steps.
  advance(10s);
  advance(10s);
  advance(10s);  // 80 s
  EXPECT_EQ(log.Grep("checkin timeout for connectToDB").size(), 2u);
  st->Exit();
  ASSERT_TRUE(WaitUntil([&] { return clock.PendingTimers() == 0; })) << "watchdog did not end";
  EXPECT_EQ(t.Status("connectToDB"), "Exited");
}

TEST(Setup, BuildCodeIsWhatFollowsTheLastBlank) {
  for (auto [build, sha] : std::vector<std::pair<std::string, std::string>>{
           {"", ""}, {"abc", ""}, {" abc", ""}, {"1.2 abc123", "abc123"}, {"a b c", "c"}}) {
    Table t;
    t.Setup("agent", "1.0", build, nullptr);
    EXPECT_EQ(t.Template().Sha, sha) << build;
  }
}

// printf 'tok-123:7' | md5sum gives e980fb24ebcbd87f...: the first 8 bytes
// read big-endian, cut to 32 bits, are 0xebcbd87f.
TEST(Schedule, SeedIsTheLow32BitsOfTheTokenAndHostId) {
  EXPECT_EQ(CheckinSeed("tok-123", 7), 0xebcbd87fu);
}

TEST(Schedule, NextSlotFallsInTheFollowingMinute) {
  uint32_t seed = CheckinSeed("tok-123", 7);
  core::ts::Ts at(1'700'000'017);
  core::ts::Ts c(1'700'000'040);  // the next multiple of 60
  core::ts::Ts slot = NextCheckin(at, seed);
  EXPECT_EQ(slot, c.RandomlyWithinNext(60, {seed}));
  EXPECT_GE(slot, c);
  EXPECT_LT(slot, c.Add(60));
  // Exactly on a minute the slot is in that same minute.
  EXPECT_EQ(NextCheckin(c, seed), c.RandomlyWithinNext(60, {seed}));
}

class SendLoopTest : public ServiceTest {};

// A manual tick source, one tick a second: the first tick checks in at once,
// the next check-ins fall on this agent's seeded second of each minute.
TEST_F(SendLoopTest, ChecksInOnTheAgentsSecondWithTheTaskList) {
  core::FakeClock clock;
  Table t(clock);
  t.Setup("ri-rizar-oreruru", "1.8.429", "", client_);
  t.Start("getBgwriter")->Ok();
  t.Start("sendEvents");
  const uint32_t t0 = 1'700'000'017;
  core::Chan<core::WallTime> ticks(256);
  for (uint32_t s = t0; s <= t0 + 130; ++s) ASSERT_TRUE(ticks.TrySend(core::ts::Ts(s).Time()));
  ticks.Close();
  t.SendLoop("tok-123", 7, ticks);

  uint32_t seed = 0xebcbd87fu;
  std::vector<uint32_t> want{t0};
  for (core::ts::Ts at(t0);;) {
    at = core::ts::Ts(at.Ceil(60)).RandomlyWithinNext(60, {seed});
    if (at.Seconds() > t0 + 130) break;
    want.push_back(at.Seconds());
  }
  auto reqs = RequestsTo("/hosts/7/agents/ri-rizar-oreruru/checkin");
  ASSERT_EQ(reqs.size(), want.size());
  for (size_t i = 0; i < reqs.size(); ++i) {
    core::Json body = reqs[i].BodyJson();
    EXPECT_EQ(reqs[i].method, "POST");
    EXPECT_EQ(body["ts"].get<uint32_t>(), want[i]) << reqs[i].body;
    EXPECT_EQ(body["version"], "1.8.429");
    ASSERT_EQ(body["tasks"].size(), 2u) << reqs[i].body;
  }
  auto tasks = reqs[0].BodyJson()["tasks"];
  EXPECT_EQ(tasks[0]["name"], "getBgwriter");
  EXPECT_EQ(tasks[0]["status"], "OK");
  EXPECT_EQ(tasks[1]["name"], "sendEvents");
  EXPECT_EQ(tasks[1]["status"], "Started");
}

// The wall clock set back by a day: the check-ins that tell the service the
// agent is alive go on at once and then on the agent's second of each minute,
// rather than stopping until the clock comes back to the slot.
TEST_F(SendLoopTest, ClockSetBackKeepsCheckingIn) {
  core::FakeClock clock;
  Table t(clock);
  t.Setup("ri-rizar-oreruru", "1.8.429", "", client_);
  const uint32_t t0 = 1'700'000'017;
  const uint32_t back = t0 - 86'400 + 6;
  core::Chan<core::WallTime> ticks(256);
  for (uint32_t s = t0; s <= t0 + 5; ++s) ASSERT_TRUE(ticks.TrySend(core::ts::Ts(s).Time()));
  for (uint32_t s = back; s <= back + 130; ++s) ASSERT_TRUE(ticks.TrySend(core::ts::Ts(s).Time()));
  ticks.Close();
  t.SendLoop("tok-123", 7, ticks);

  const uint32_t seed = 0xebcbd87fu;
  std::vector<uint32_t> want{t0, back};
  for (core::ts::Ts at(back);;) {
    at = NextCheckin(at, seed);
    if (at.Seconds() > back + 130) break;
    want.push_back(at.Seconds());
  }
  ASSERT_GE(want.size(), 3u);
  auto reqs = RequestsTo("/hosts/7/agents/ri-rizar-oreruru/checkin");
  std::vector<uint32_t> got;
  for (const auto& r : reqs) got.push_back(r.BodyJson()["ts"].get<uint32_t>());
  EXPECT_EQ(got, want);
}

TEST_F(SendLoopTest, EmptyTableStillChecksInAndFailuresAreLogged) {
  LogCapture log(4);
  Table t;
  t.Setup("agent", "1.0", "", client_);
  svc_->Enqueue(Answer::Status(503));
  t.Send(3);
  t.Send(3);
  auto reqs = RequestsTo("/hosts/3/agents/agent/checkin");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].BodyJson()["tasks"].size(), 0u) << reqs[1].body;
  auto failed = log.Grep("checkin failed: HTTP Status Code: 503");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].rfind("[WARN] ", 0), 0u) << failed[0];
  EXPECT_EQ(log.Grep("checkin OK").size(), 1u);
}

TEST_F(SendLoopTest, StartupAndShutdownEvents) {
  SendStartupEvent(*client_, 9, "ri-rizar-oreruru", "1.8.429");
  EXPECT_TRUE(SendShutdownEvent(*client_, 9, "bye"));
  auto reqs = RequestsTo("/events");
  ASSERT_EQ(reqs.size(), 2u);
  auto a = reqs[0].BodyJson();
  auto b = reqs[1].BodyJson();
  EXPECT_EQ(a["type"], "Agent Startup") << reqs[0].body;
  EXPECT_EQ(a["message"], "ri-rizar-oreruru starting version 1.8.429");
  EXPECT_EQ(a["level"], "info");
  EXPECT_EQ(a["host"], 9);
  EXPECT_EQ(a["uuid"].get<std::string>().size(), 32u);
  EXPECT_EQ(b["type"], "Agent Shutdown") << reqs[1].body;
  EXPECT_EQ(b["message"], "bye");
  svc_->Enqueue(Answer::Status(503));
  EXPECT_FALSE(SendShutdownEvent(*client_, 9, "bye"));  // the service did not take it
}

}  // namespace
}  // namespace agents::checkin
