// The shut-down handler's outcomes with a fake clock for its 5.5-second
// limit: event sent or not, hook clean, dirty, panicking, stuck or absent.
#include "agents/signals/signals.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <stdexcept>

#include "agents/checkin/harness.h"
#include "core/latch.h"
#include "core/task.h"
#include "testlib/nothreads/no_threads.h"

namespace agents::signals {
namespace {

using namespace std::chrono_literals;
using agents::testing::Answer;
using agents::testing::LogCapture;
using agents::testing::ServiceTest;
using agents::testing::WaitUntil;

class ShutdownTest : public ServiceTest {
 protected:
  Outcome run(ShutdownHook hook, int sig = SIGINT, std::shared_ptr<api_client::Client> client = nullptr) {
    ShutdownOptions o;
    o.clock = &clock_;
    return Shutdown(client ? client : client_, 5, "ri-rizar-oreruru", "1.8.429", std::move(hook), sig, o);
  }
  core::FakeClock& clock_ = agents::testing::LeakedFakeClock();
};

TEST_F(ShutdownTest, CleanHookAndSentEvent) {
  LogCapture log(4);
  Outcome out = run([](int sig, Progress& p) {
    EXPECT_EQ(sig, SIGTERM);
    p.Set("closeMetrics");
    return true;
  }, SIGTERM);
  EXPECT_EQ(out.event_status, "[event:sent]");
  EXPECT_EQ(out.extra, "[extra:clean]");
  EXPECT_EQ(out.line,
            "ri-rizar-oreruru version 1.8.429 exiting on terminated [event:sent] [extra:clean]");
  auto lines = log.Grep("exiting on");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("] ri-rizar-oreruru version 1.8.429 exiting on terminated [event:sent] "
                          "[extra:clean]"),
            std::string::npos)
      << lines[0];
  auto reqs = RequestsTo("/events");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].BodyJson()["type"], "Agent Shutdown");
  EXPECT_EQ(reqs[0].BodyJson()["message"],
            "ri-rizar-oreruru 1.8.429 stopped: signal received (terminated)");
}

TEST_F(ShutdownTest, DirtyPanickingAndAbsentHooks) {
  struct Case {
    std::string name;
    ShutdownHook hook;
    std::string extra;
  };
  std::vector<Case> cases{
      {"dirty", [](int, Progress&) { return false; }, "[extra:dirty]"},
      {"panic", [](int, Progress&) -> bool { throw std::runtime_error("hook broke"); },
       "[extra:panic]"},
      {"none", nullptr, ""},
  };
  for (auto& c : cases) {
    LogCapture log(4);
    Outcome out = run(c.hook);
    EXPECT_EQ(out.event_status, "[event:sent]") << c.name;
    EXPECT_EQ(out.extra, c.extra) << c.name;
    if (c.name == "panic") {
      auto p = log.Grep("EXIT CLEANUP PANIC: hook broke");
      ASSERT_EQ(p.size(), 1u);
      EXPECT_EQ(p[0].rfind("[INFO] ", 0), 0u);
    }
    if (c.name == "none") {
      EXPECT_EQ(out.line, "ri-rizar-oreruru version 1.8.429 exiting on interrupt [event:sent] ")
          << "with no hook the line ends in a blank";
    }
  }
}

// The exit line is the only record of whether the service heard of the
// stop: an answer the client takes as an error, or no client at all, is
// "[event:failed]", never "[event:sent]".
TEST_F(ShutdownTest, EventStatusSaysWhetherTheServiceTookTheEvent) {
  struct Case {
    std::string name;
    int status;  // the service's answer; 0: no API client
    std::string want;
  } cases[] = {
      {"accepted", 200, "[event:sent]"},
      {"refused", 503, "[event:failed]"},
      {"forbidden", 403, "[event:failed]"},
      {"no client", 0, "[event:failed]"},
  };
  for (const auto& c : cases) {
    LogCapture log(4);
    const size_t before = RequestsTo("/events").size();
    Outcome out;
    if (c.status == 0) {
      ShutdownOptions o;
      o.clock = &clock_;
      out = Shutdown(nullptr, 5, "ri-rizar-oreruru", "1.8.429", [](int, Progress&) { return true; },
                     SIGTERM, o);
    } else {
      svc_->Enqueue(Answer::Status(c.status));
      out = run([](int, Progress&) { return true; }, SIGTERM);
      EXPECT_EQ(RequestsTo("/events").size(), before + 1) << c.name;
    }
    EXPECT_EQ(out.event_status, c.want) << c.name;
    EXPECT_EQ(out.line, "ri-rizar-oreruru version 1.8.429 exiting on terminated " + c.want +
                            " [extra:clean]")
        << c.name;
    EXPECT_EQ(log.Grep("could not send shutdown event").size(), c.want == "[event:sent]" ? 0u : 1u)
        << c.name;
  }
}

// A service that does not answer and a hook stuck in a stage: at the limit
// the handler stops waiting and names the stage.
TEST_F(ShutdownTest, DeadlineNamesTheStageTheHookWaitsOn) {
  LogCapture log(4);
  svc_->Enqueue([] {
    Answer a = Answer::Status(200);
    a.delay = 300ms;
    return a;
  }());
  // The abandoned hook outlives the test body: its latches are shared.
  auto hook_started = std::make_shared<core::Latch>();
  auto release = std::make_shared<core::Latch>();
  // The abandoned event task holds the last copy of this client handle and
  // drops it when it ends. Waiting for that orders the task's last use of
  // the HTTP and TLS libraries before the process exits and frees their
  // locks; without it the unjoined task raced that clean-up.
  auto event_task_ended = std::make_shared<core::Latch>();
  std::shared_ptr<api_client::Client> client(client_.get(),
                                             [event_task_ended](api_client::Client*) { event_task_ended->Set(); });
  Outcome out;
  auto task = core::StartTask("shutdown", [&, hook_started, release] {
    out = run(
        [hook_started, release](int, Progress& p) {
          p.Set("handleSamples");
          hook_started->Set();
          release->Wait();
          return true;
        },
        SIGINT, std::move(client));
  });
  ASSERT_TRUE(hook_started->WaitFor(10s));
  clock_.Advance(kShutdownLimit);
  task.Join();
  release->Set();
  EXPECT_EQ(out.event_status, "[event:timeout]");
  EXPECT_EQ(out.extra, "[extra:timeout:handleSamples]");
  // Let the abandoned send finish before the service goes away.
  ASSERT_TRUE(WaitForRequestsTo("/events", 1));
  ASSERT_TRUE(event_task_ended->WaitFor(10s));
}

TEST_F(ShutdownTest, ProgressThatCannotBeWrittenReadsPanic) {
  auto hook_started = std::make_shared<core::Latch>();
  auto release = std::make_shared<core::Latch>();
  Outcome out;
  auto task = core::StartTask("shutdown", [&, hook_started, release] {
    out = run([hook_started, release](int, Progress& p) {
      p.SetFunc([]() -> std::string { throw std::runtime_error("no text"); });
      hook_started->Set();
      release->Wait();
      return true;
    });
  });
  ASSERT_TRUE(hook_started->WaitFor(10s));
  ASSERT_TRUE(WaitForRequestsTo("/events", 1));
  clock_.Advance(kShutdownLimit);
  task.Join();
  release->Set();
  EXPECT_EQ(out.extra, "[extra:timeout:panic]");
}

// At the thread limit (the agent's steady thread count) neither task can
// start: the stop sends its event and runs the hook on the calling thread
// and ends as an orderly stop, not as a panic.
TEST_F(ShutdownTest, TasksThatCannotStartRunOnTheCallingThread) {
  LogCapture log(4);
  Outcome out;
  bool hook_ran = false;
  {
    testlib::NoThreadCanStart limit;
    out = run([&](int sig, Progress&) {
      hook_ran = sig == SIGTERM;
      // Both starts have failed by now; the service stand-in needs a thread
      // for the event's connection.
      limit.Restore();
      return true;
    }, SIGTERM);
  }
  EXPECT_TRUE(hook_ran);
  EXPECT_EQ(out.line, "ri-rizar-oreruru version 1.8.429 exiting on terminated [event:sent] [extra:clean]");
  auto reqs = RequestsTo("/events");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].BodyJson()["type"], "Agent Shutdown");
}

TEST_F(ShutdownTest, NoExitLineBelowInfo) {
  LogCapture log(3);
  Outcome out = run([](int, Progress&) { return true; });
  EXPECT_EQ(out.extra, "[extra:clean]");
  EXPECT_TRUE(log.Grep("exiting on").empty());
}

}  // namespace
}  // namespace agents::signals
