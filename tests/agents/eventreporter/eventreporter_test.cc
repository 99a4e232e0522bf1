// The event reporter: the throttle of repeating types as a table of event
// and tick times, immediate delivery, the full queue, delivery at shut-down
// and the retries of durable types, against the fake service.
#include "agents/eventreporter/eventreporter.h"

#include <gtest/gtest.h>

#include "agents/checkin/harness.h"
#include "core/task.h"

namespace agents::eventreporter {
namespace {

using namespace std::chrono_literals;
using agents::testing::Answer;
using agents::testing::LogCapture;
using agents::testing::ServiceTest;
using agents::testing::WaitUntil;
using api_client::Event;

const core::WallTime kT0 = core::WallTime(std::chrono::seconds(1'700'000'000));

Event ev(std::string type, std::string msg) {
  Event e;
  e.Type = std::move(type);
  e.Message = std::move(msg);
  return e;
}

// One step of a throttle timeline: an event offered at `at`, or (with an
// empty type) a tick at `at`, and the messages that tick sends.
struct Step {
  core::Duration at;
  std::string type;  // empty: a tick
  std::string msg;   // the event's message
  std::vector<std::string> sent;  // for a tick
};

// Offers and ticks the steps in order, checking what each tick sends.
void play(Throttle& th, const std::vector<Step>& steps) {
  for (const Step& s : steps) {
    if (!s.type.empty()) {
      th.Offer(ev(s.type, s.msg));
      continue;
    }
    std::vector<std::string> got;
    for (auto& e : th.Tick(kT0 + s.at, /*ticks_closed=*/false)) got.push_back(e.Message);
    EXPECT_EQ(got, s.sent) << "tick at " << core::FormatDuration(s.at);
  }
}

TEST(Throttle, ResendPeriodTimeline) {
  const std::string dce = "Database Connection Error";
  const std::string pool = "No PostgreSQL Connections Available";
  std::vector<Step> steps{
      {200ms, dce, "a"},
      {500ms, dce, "b"},
      {700ms, dce, "c"},
      {1s, "", "", {"c"}},  // only the newest of the burst, at the first tick
      {2s, "", "", {}},
      {30min, dce, "d"},
      {30min + 1s, "", "", {}},  // within the hour: dropped at the tick
      {30min + 2s, "", "", {}},
      {60min + 1s, dce, "e"},  // exactly one period after the last send: not yet due
      {60min + 1s, "", "", {}},
      {61min, dce, "f"},
      {61min + 1s, "", "", {"f"}},
      {61min + 2s, pool, "p"},  // another type keeps its own period
      {61min + 3s, "", "", {"p"}},
  };
  Throttle th(1h);
  play(th, steps);
  th.Offer(ev(dce, "g"));
  auto last = th.Tick(kT0 + 61min + 4s, /*ticks_closed=*/true);
  ASSERT_EQ(last.size(), 1u) << "the end of the ticks sends what is pending";
  EXPECT_EQ(last[0].Message, "g");
}

// The wall clock set back after a send (a clock that ran ahead, corrected):
// the type must not stay silent until the clock comes back to that send. The
// period then counts from the send made after the step.
TEST(Throttle, ClockSetBackDoesNotSilenceAType) {
  const std::string dce = "Database Connection Error";
  std::vector<Step> steps{
      {0s, dce, "a"},
      {1s, "", "", {"a"}},
      {2s, dce, "b"},
      {3s, "", "", {}},  // within the period
      // The clock is set back by a day.
      {-24h + 3s, dce, "c"},
      {-24h + 4s, "", "", {"c"}},
      {-24h + 5s, dce, "d"},
      {-24h + 6s, "", "", {}},  // within the period of the send after the step
      {-24h + 1h + 5s, dce, "e"},
      {-24h + 1h + 6s, "", "", {"e"}},
  };
  Throttle th(1h);
  play(th, steps);
}

TEST(SendEvent, FullQueueOf40RefusesAndLogsOnlyAtDebug) {
  LogCapture log(6);
  EventsChan q = NewEventsChan();
  EXPECT_EQ(q.Cap(), 40u);
  for (int i = 0; i < 40; ++i) EXPECT_TRUE(SendEvent(q, ev("t", std::to_string(i))));
  EXPECT_FALSE(SendEvent(q, ev("t", "41st")));
  auto lines = log.Grep("Unable to send event - events channel full.");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[DEBUG] ", 0), 0u) << lines[0];
  EXPECT_FALSE(SendEvent(std::nullopt, ev("t", "no queue")));
}

class ReportEventsTest : public ServiceTest {
 protected:
  std::vector<std::string> sentMessages() {
    std::vector<std::string> out;
    for (auto& r : RequestsTo("/events")) out.push_back(r.BodyJson()["message"]);
    return out;
  }

  // A reporter on a fake clock with the given durable types, its first two
  // sends answered 500; Stop closes its ticks and waits until it is done.
  struct DurableRun {
    DurableRun(ReportEventsTest& t, std::initializer_list<const char*> durable) {
      for (const char* type : durable) reg.RegisterDurable(type);
      opts.registry = &reg;
      opts.clock = &clock;
      t.svc_->Enqueue(Answer::Status(500));
      t.svc_->Enqueue(Answer::Status(500));
      task = core::StartTask("sendEvents", [this, client = t.client_] {
        ReportEvents(api_client::EventSinkOf(client), events, ticks, 1h, &done, opts);
      });
    }
    ~DurableRun() {
      ticks.Close();
      task.Join();
    }
    void Stop() {
      ticks.Close();
      ASSERT_TRUE(done.WaitFor(10s));
    }
    core::FakeClock clock;
    Registry reg;
    EventsChan events = NewEventsChan();
    core::Chan<core::WallTime> ticks{1};
    core::Latch done;
    ReportOptions opts;
    core::Task task;
  };
};

TEST_F(ReportEventsTest, PlainEventsAtOnceThrottledPendingSentAtShutdown) {
  Registry reg;
  reg.RegisterThrottle("Database Connection Error");
  EventsChan events = NewEventsChan();
  core::Chan<core::WallTime> ticks(1);
  core::Latch done;
  ReportOptions opts;
  opts.registry = &reg;
  auto task = core::StartTask("sendEvents", [&] {
    ReportEvents(api_client::EventSinkOf(client_), events, ticks, 1h, &done, opts);
  });
  ASSERT_TRUE(SendEvent(events, ev("Slow Query", "one")));
  ASSERT_TRUE(SendEvent(events, ev("Slow Query", "two")));
  ASSERT_TRUE(WaitForRequestsTo("/events", 2)) << "plain events are not sent at once";
  EXPECT_EQ(sentMessages(), (std::vector<std::string>{"one", "two"})) << "arrival order";

  ASSERT_TRUE(SendEvent(events, ev("Database Connection Error", "pending")));
  ASSERT_TRUE(WaitUntil([&] { return events.Len() == 0; }));
  ticks.Close();  // shut-down: the pending one goes out whatever its period
  ASSERT_TRUE(done.WaitFor(10s));
  task.Join();
  EXPECT_EQ(sentMessages(), (std::vector<std::string>{"one", "two", "pending"}));
}

TEST_F(ReportEventsTest, DurableEventRetriedUntilDelivered) {
  LogCapture log(4);
  DurableRun run(*this, {"Helper Functions Outdated"});
  auto& clock = run.clock;
  ASSERT_TRUE(SendEvent(run.events, ev("Helper Functions Outdated", "old")));
  ASSERT_TRUE(WaitForRequestsTo("/events", 1));
  // The task re-arms its retry timer when it fires, after the retries; the
  // fake service sees a request before that happens, so an Advance of a whole
  // period could land before the new timer exists. Advancing in small steps
  // until the next attempt arrives does not depend on that ordering.
  auto advanceUntilRequests = [&](size_t n) {
    return WaitUntil([&] {
      if (RequestsTo("/events").size() >= n) return true;
      if (clock.PendingTimers() > 0) clock.Advance(5s);
      return false;
    }, std::chrono::seconds(20));
  };
  ASSERT_TRUE(advanceUntilRequests(2));  // second attempt fails too
  ASSERT_TRUE(advanceUntilRequests(3));  // third attempt delivers
  ASSERT_TRUE(WaitUntil([&] { return log.Grep("created event ").size() == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return clock.PendingTimers() == 1; }));
  clock.Advance(120s);  // nothing left to retry
  ASSERT_TRUE(WaitUntil([&] { return clock.PendingTimers() == 1; }));
  EXPECT_EQ(RequestsTo("/events").size(), 3u);
  EXPECT_EQ(log.Grep("error sending event to API:").size(), 2u);
  EXPECT_EQ(log.Grep("created event ").size(), 1u);
  run.Stop();
  // Guards the retry task touching the caller's clock after the reporter said
  // it was done (the clock is gone by then: a crash at the end of the test).
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

// The retries keep a beat of their own: a new durable event arriving between
// two retries must not put off the retry of the one already stored.
TEST_F(ReportEventsTest, DurableRetriesKeepTheirBeatWhileEventsArrive) {
  LogCapture log(4);
  DurableRun run(*this, {"Helper Functions Outdated", "Replication Broken"});
  auto& clock = run.clock;
  auto& events = run.events;
  ASSERT_TRUE(WaitUntil([&] { return clock.PendingTimers() == 1; })) << "no retry timer";
  auto failedSends = [&] { return log.Grep("error sending event to API:").size(); };
  ASSERT_TRUE(SendEvent(events, ev("Helper Functions Outdated", "old")));
  ASSERT_TRUE(WaitUntil([&] { return failedSends() == 1; }));
  clock.Advance(30s);
  ASSERT_TRUE(SendEvent(events, ev("Replication Broken", "broken")));
  ASSERT_TRUE(WaitUntil([&] { return failedSends() == 2; }));
  clock.Advance(30s);  // one retry period after the start
  ASSERT_TRUE(WaitForRequestsTo("/events", 4)) << "the retry was put off by the second event";
  ASSERT_TRUE(WaitUntil([&] { return log.Grep("created event ").size() == 2; }));
  run.Stop();
}

}  // namespace
}  // namespace agents::eventreporter
