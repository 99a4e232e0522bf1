// The shutdown hook's order against a manual ticker, and a ticker-driven body
// that comes back after a panic: no sleeps, each step waits for the previous.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agents/eventreporter/eventreporter.h"
#include "agents/metricagent/framework.h"
#include "agents/queries/digest_queue.h"
#include "agents/ri-rizar-oreruru/agentcore/startup.h"
#include "api-client/event_sink.h"
#include "core/chan.h"
#include "core/latch.h"
#include "core/panic.h"
#include "core/polytick/polytick.h"
#include "core/task.h"
#include "testlib/nothreads/no_threads.h"

namespace agentcore = agents::ri_rizar_oreruru::agentcore;
namespace polytick = core::polytick;

namespace {

using namespace std::chrono_literals;

// Bounds a wait that would otherwise hang the binary when the order breaks.
constexpr auto kStuck = 30s;

struct Log {
  std::mutex mu;
  std::vector<std::string> lines;
  void Add(std::string s) {
    std::lock_guard lk(mu);
    lines.push_back(std::move(s));
  }
  std::vector<std::string> Get() {
    std::lock_guard lk(mu);
    return lines;
  }
};

// The steps from the digest queue's close on, in the order and stage each
// runs once every poller let go of the ticker. Last: the tasks joined end
// with their subscriptions, so an earlier join would wait for ever, and the
// digest queue's last request waits for the service.
std::vector<std::string> stepsAfterTheTicker() {
  return {
      "close_digest_queue @ ticker stopped=yes subscriptions=[]",
      "close_samples @ connectionSevered",
      "wait_handle_samples @ handleSamples",
      "close_metrics @ handleSamples",
      "wait_send_to_aggr @ sendToAggrExited",
      "wait_connect_exited @ exitedConnectToDB",
      "join_ticker_tasks @ tickerTasksExited",
  };
}

// The steps `log` holds, without the two that run beside the ticker's stage (the
// sniffer link's close on a task of its own, the connect loop's cancel).
std::vector<std::string> stepsInTurn(Log& log) {
  std::vector<std::string> seen;
  for (const auto& l : log.Get())
    if (l.rfind("close_sniffer_link", 0) != 0 && l.rfind("cancel_connect", 0) != 0) seen.push_back(l);
  return seen;
}

// Every step logs its name and the stage it ran in.
agentcore::ShutdownSteps loggedSteps(polytick::Ticker ticker, const std::shared_ptr<Log>& log,
                                     agents::signals::Progress& stage) {
  auto at = [log, &stage](std::string what) {
    return [log, &stage, what] { log->Add(what + " @ " + stage.String()); };
  };
  return agentcore::ShutdownSteps{
      .ticker = ticker,
      .close_sniffer_link = at("close_sniffer_link"),
      .cancel_connect = at("cancel_connect"),
      .close_digest_queue = at("close_digest_queue"),
      .close_samples = at("close_samples"),
      .wait_handle_samples = at("wait_handle_samples"),
      .close_metrics = at("close_metrics"),
      .wait_send_to_aggr = at("wait_send_to_aggr"),
      .wait_connect_exited = at("wait_connect_exited"),
      .join_ticker_tasks = at("join_ticker_tasks"),
  };
}

// Guards: queues closed while a poller still runs (it would send on a closed
// queue), the stages out of order (a timeout would blame the wrong wait), and
// a ticker stage whose text does not say who holds the ticker back.
TEST(ShutdownHook, StagesInOrderAndTheTickerWaitsForItsPollers) {
  core::Chan<core::WallTime> source(0);
  auto ticker = polytick::NewManual(source);
  auto log = std::make_shared<Log>();
  agents::signals::Progress stage;

  auto sub = std::make_shared<polytick::Subscriber>(ticker.Subscribe("poller"));
  core::Chan<int> saw_close(1), release(0);
  auto poller = core::StartTask("poller", [sub, saw_close, release, log]() mutable {
    while (sub->C().Receive()) {
    }
    (void)saw_close.Send(1);
    (void)release.Receive();  // still busy with its last cycle
    log->Add("poller unsubscribed");
    sub->Unsubscribe();
  });

  core::Latch sniffer_closed;
  core::Latch connect_cancelled;
  agentcore::ShutdownSteps steps = loggedSteps(ticker, log, stage);
  steps.close_sniffer_link = [log, &sniffer_closed] {
    log->Add("sniffer");
    sniffer_closed.Set();
  };
  steps.cancel_connect = [cancel = steps.cancel_connect, &connect_cancelled] {
    cancel();
    connect_cancelled.Set();
  };
  std::atomic<bool> result{false};
  core::Latch hook_done;
  auto hook = core::StartTask("hook", [&] {
    result = agentcore::RunShutdown(steps, stage);
    hook_done.Set();
  });

  int got = 0;
  (void)saw_close.ReceiveFor(kStuck, &got);
  ASSERT_EQ(got, 1) << "the poller's tick queue was not closed";
  // The poller has not let go yet: nothing past the ticker may have run.
  for (const auto& l : log->Get()) EXPECT_EQ(l.find("close_"), std::string::npos) << l;
  EXPECT_EQ(stage.String(), "ticker stopped=yes subscriptions=[poller]");
  // The hook cancels the connect loop before it waits for the ticker: let it
  // get there before the poller lets go, or its line and the poller's race
  // (a slow hook thread logged after the poller).
  ASSERT_TRUE(connect_cancelled.WaitFor(kStuck));
  release.Close();
  ASSERT_TRUE(hook_done.WaitFor(kStuck));
  hook.Join();
  poller.Join();
  EXPECT_TRUE(result);
  EXPECT_TRUE(sniffer_closed.WaitFor(kStuck));

  std::vector<std::string> want = {"poller unsubscribed"};
  for (auto& step : stepsAfterTheTicker()) want.push_back(step);
  std::vector<std::string> seen;
  for (const auto& l : log->Get())
    if (l != "sniffer" && l.rfind("cancel_connect", 0) != 0) seen.push_back(l);
  EXPECT_EQ(seen, want);
  // The connect loop is cancelled while the ticker stage runs, before the wait.
  auto all = log->Get();
  ASSERT_FALSE(all.empty());
  auto cancel = std::find_if(all.begin(), all.end(),
                             [](const std::string& l) { return l.rfind("cancel_connect", 0) == 0; });
  ASSERT_NE(cancel, all.end());
  EXPECT_EQ(*cancel, "cancel_connect @ ticker stopped=yes subscriptions=[poller]");
  EXPECT_LT(cancel - all.begin(), std::find(all.begin(), all.end(), "poller unsubscribed") - all.begin());
  source.Close();
}

// At the thread limit the sniffer link's task cannot start: the link is
// closed on the hook's own thread where its end is awaited, and every later
// stage still runs (the start's failure once ended the hook at its first step).
TEST(ShutdownHook, SnifferLinkClosedOnTheHookThreadWhenNoThreadCanStart) {
  core::Chan<core::WallTime> source(0);
  auto ticker = polytick::NewManual(source);
  auto log = std::make_shared<Log>();
  agents::signals::Progress stage;
  agentcore::ShutdownSteps steps = loggedSteps(ticker, log, stage);
  bool result = false;
  {
    testlib::NoThreadCanStart limit;
    result = agentcore::RunShutdown(steps, stage);
  }
  EXPECT_TRUE(result);
  // The link is closed on the hook's own thread, right after the ticker.
  std::vector<std::string> want = {"cancel_connect @ ticker stopped=yes subscriptions=[]"};
  for (auto& step : stepsAfterTheTicker()) {
    want.push_back(step);
    if (step.rfind("close_digest_queue", 0) == 0) want.push_back("close_sniffer_link @ connectionSevered");
  }
  EXPECT_EQ(log->Get(), want);
  source.Close();
}

// A service that takes the digest queue's request and answers it only when
// told to (or, should the stop never get there, after kStuck).
class heldQueries final : public agents::queries::ApiClient {
 public:
  api_client::Reply BulkCreate(const std::vector<api_client::Query>& queries) override {
    {
      std::lock_guard lk(mu_);
      for (const auto& q : queries) ids_.push_back(q.Id);
    }
    answered_in_time_ = answer_.WaitFor(kStuck);
    return {};
  }
  void Answer() { answer_.Set(); }
  bool AnsweredInTime() const { return answered_in_time_; }
  std::vector<uint64_t> Ids() {
    std::lock_guard lk(mu_);
    return ids_;
  }

 private:
  core::Latch answer_;
  std::atomic<bool> answered_in_time_{false};
  std::mutex mu_;
  std::vector<uint64_t> ids_;
};

// Guards the digest queue's last request at a stop (what was still waiting
// when its ticks ended) held up by a service slow to answer: the queue let
// go of the ticker only after it, and the hook joined the queue before the
// pipeline, so the stop's time ran out before the samples and the metrics
// still queued were handed on. Here the service answers only once every
// other stage has run.
TEST(ShutdownHook, DigestQueueLastRequestHoldsNoOtherStage) {
  core::Chan<core::WallTime> source(0);
  auto ticker = polytick::NewManual(source);
  auto log = std::make_shared<Log>();
  agents::signals::Progress stage;
  auto api = std::make_shared<heldQueries>();
  auto sub = ticker.Subscribe("DigestQueue");
  agents::queries::DigestQueue::Params p;
  p.queue_size = 500;
  p.id_capacity = 100;
  p.obfuscation = 1;
  p.api = api;
  p.ticks = sub.C();
  p.quit = [sub]() mutable { sub.Unsubscribe(); };
  auto digests = agents::queries::DigestQueue::New(std::move(p));
  ASSERT_EQ(digests->QueueQueryDigest({.Id = 7, .Digest = "select ?"}), agents::queries::kQueued);

  agentcore::ShutdownSteps steps = loggedSteps(ticker, log, stage);
  steps.close_digest_queue = [close = steps.close_digest_queue, digests] {
    close();
    digests->Close();
  };
  steps.join_ticker_tasks = [join = steps.join_ticker_tasks, digests] {
    join();
    digests->Wait();
  };
  steps.wait_connect_exited = [wait = steps.wait_connect_exited, api] {
    wait();
    api->Answer();
  };
  EXPECT_TRUE(agentcore::RunShutdown(steps, stage));
  EXPECT_TRUE(api->AnsweredInTime()) << "the last digest request held the stop";
  EXPECT_EQ(api->Ids(), std::vector<uint64_t>{7});
  EXPECT_EQ(stepsInTurn(*log), stepsAfterTheTicker());
  source.Close();
}

// A service that takes each event and answers only once told to (or, should
// the stop never get there, after kStuck).
class heldEvents final : public api_client::EventSink {
 public:
  api_client::Reply Create(api_client::Event& e) override {
    {
      std::lock_guard lk(mu_);
      types_.push_back(e.Type);
    }
    taken_.Set();
    if (!answer_.WaitFor(kStuck)) late_ = true;
    return {};
  }
  core::Latch& Taken() { return taken_; }
  void Answer() { answer_.Set(); }
  bool AnsweredInTime() const { return !late_; }
  std::vector<std::string> Types() {
    std::lock_guard lk(mu_);
    return types_;
  }

 private:
  core::Latch taken_, answer_;
  std::atomic<bool> late_{false};
  std::mutex mu_;
  std::vector<std::string> types_;
};

// Guards the event reporter's send under way at a stop, held up by a
// service that does not answer: the reporter let go of the ticker only
// after it, so the stop's time ran out at the ticker ("subscriptions=
// [sendEvents]") before the samples and the metrics still queued were
// handed on. Here the service answers only once every other stage has run;
// the throttled event pending at the stop still goes out after the held
// one, and each is sent once.
TEST(ShutdownHook, EventReporterSendHoldsNoOtherStage) {
  namespace er = agents::eventreporter;
  core::Chan<core::WallTime> source(0);
  auto ticker = polytick::NewManual(source);
  auto log = std::make_shared<Log>();
  agents::signals::Progress stage;
  auto service = std::make_shared<heldEvents>();
  er::Registry registry;
  registry.RegisterThrottle("Database Connection Error");
  auto events = er::NewEventsChan();
  auto sub = ticker.Subscribe("sendEvents");
  core::Latch reporter_done;
  auto reporter = core::StartTask("sendEvents", [&, sub]() mutable {
    er::ReportEvents(service, events, sub.C(), 1h, &reporter_done, {.registry = &registry});
    sub.Unsubscribe();
  });
  api_client::Event throttled, plain;
  throttled.Type = "Database Connection Error";
  plain.Type = "Long Running Query";
  ASSERT_TRUE(events.Send(throttled));  // pending until the ticks end
  ASSERT_TRUE(events.Send(plain));      // sent at once, and held
  ASSERT_TRUE(service->Taken().WaitFor(kStuck));

  agentcore::ShutdownSteps steps = loggedSteps(ticker, log, stage);
  steps.release_service_senders = [sub]() mutable { sub.Unsubscribe(); };
  steps.wait_connect_exited = [wait = steps.wait_connect_exited, service] {
    wait();
    service->Answer();
  };
  steps.join_ticker_tasks = [join = steps.join_ticker_tasks, &reporter_done] {
    join();
    reporter_done.Wait();
  };
  EXPECT_TRUE(agentcore::RunShutdown(steps, stage));
  EXPECT_TRUE(service->AnsweredInTime()) << "the reporter's send held the stop";
  EXPECT_EQ(service->Types(), (std::vector<std::string>{"Long Running Query", "Database Connection Error"}));
  EXPECT_EQ(stepsInTurn(*log), stepsAfterTheTicker());
  reporter.Join();
  source.Close();
}

// Guards a poller waiting for room in a full events queue at a stop (a
// "Long Running Query" while the reporter is held up by a service that does
// not answer): the reporter reads the queue no more once its ticks end, so
// the poller waited for ever and held the ticker's finish, and the stop's
// time ran out ("subscriptions=[clearPgStatTx detectFaults]", the tasks
// behind the poller) with the metrics still queued never handed on. The
// queue is closed at the stop: the poller's event is dropped and it lets go.
TEST(ShutdownHook, PollerWaitingForRoomInTheEventsQueueLetsGo) {
  core::Chan<core::WallTime> source(0);
  auto ticker = polytick::NewManual(source);
  auto log = std::make_shared<Log>();
  agents::signals::Progress stage;
  auto events = agents::eventreporter::NewEventsChan();
  api_client::Event e;
  e.Type = "Long Running Query";
  while (events.TrySend(e)) {
  }
  auto sub = std::make_shared<polytick::Subscriber>(ticker.Subscribe("getActivity"));
  core::Chan<bool> queued(1);
  auto poller = core::StartTask("poller", [sub, events, e, queued]() mutable {
    auto ticks = sub->C();
    (void)queued.Send(events.Send(e));  // waits for room
    while (ticks.Receive()) {
    }
    sub->Unsubscribe();
  });

  agentcore::ShutdownSteps steps = loggedSteps(ticker, log, stage);
  steps.close_events = [events]() mutable { events.Close(); };
  core::Latch hook_done;
  auto hook = core::StartTask("hook", [&] {
    EXPECT_TRUE(agentcore::RunShutdown(steps, stage));
    hook_done.Set();
  });
  const bool held = !hook_done.WaitFor(kStuck);
  EXPECT_FALSE(held) << "a poller waiting for room in the events queue held the stop";
  if (held) (void)events.TryReceive();  // room: the poller, and the stop, go on
  hook.Join();
  poller.Join();
  auto went_in = queued.TryReceive();
  ASSERT_TRUE(went_in.has_value());
  EXPECT_FALSE(*went_in) << "the event went into the queue after its reader ended";
  EXPECT_EQ(stepsInTurn(*log), stepsAfterTheTicker());
  source.Close();
}

// Guards: a body that died in a panic is gone for good, or its stale
// subscription keeps the ticker from finishing at shutdown.
TEST(TaskBody, RestartedAfterAPanicTicksOnAndLetsTheTickerFinish) {
  core::Chan<core::WallTime> source(0);
  auto ticker = polytick::NewManual(source);
  auto runs = std::make_shared<std::atomic<int>>(0);
  core::Chan<int> ready(4), ticked(4), ended(1);
  agents::metricagent::GoRobustWith(
      [ticker, runs, ready, ticked, ended]() mutable {
        int run = ++*runs;
        auto sub = ticker.Subscribe("bgwriter");
        auto ticks = sub.C();  // started: ticks from now on reach it
        (void)ready.Send(run);
        while (ticks.Receive()) {
          if (run == 1) core::Panic("poller broke");
          (void)ticked.Send(run);
        }
        sub.Unsubscribe();
        (void)ended.Send(run);
      },
      gritwise::RunOptions{.RateLimit = 100, .Timeout = 10s});

  int v = 0;
  ASSERT_EQ(ready.ReceiveFor(kStuck, &v), core::RecvStatus::kOk);
  EXPECT_EQ(v, 1);
  ticker.Deliver(core::WallTime{} + 1s);  // the first run panics on it
  ASSERT_EQ(ready.ReceiveFor(kStuck, &v), core::RecvStatus::kOk);
  EXPECT_EQ(v, 2);
  ticker.Deliver(core::WallTime{} + 2s);
  ASSERT_EQ(ticked.ReceiveFor(kStuck, &v), core::RecvStatus::kOk);
  EXPECT_EQ(v, 2);

  ticker.Stop();
  ASSERT_TRUE(ticker.FinishCh().WaitFor(kStuck));
  ASSERT_EQ(ended.ReceiveFor(kStuck, &v), core::RecvStatus::kOk);
  EXPECT_EQ(v, 2);
  EXPECT_EQ(runs->load(), 2);
  source.Close();
}

}  // namespace
