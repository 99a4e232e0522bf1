// faultloop_test.cc: pairing and rates, the loop over the real detectors with
// hand-fed queues, and the high-alert keeper.
#include "agents/ri-rizar-oreruru/faultloop/faultloop.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "agents/zel/tracker/tracker.h"
#include "core/finally.h"
#include "core/task.h"
#include "testlib/logcapture/log_capture.h"

namespace fl = agents::ri_rizar_oreruru::faultloop;

namespace {

fl::Observation obs(double v, uint32_t t) { return {v, core::ts::Ts(t)}; }

TEST(Pairing, RatesBySecond) {
  struct Step {
    char kind;  // 't' throughput, 'c' concurrency
    double value;
    uint32_t ts;
    bool paired;
    double rate;
    double conc;
  };
  struct Case {
    const char* name;
    bool bouncer;
    std::vector<Step> steps;
  } cases[] = {
      {"first pair gives 0, then 100 per second over three seconds", false,
       {{'t', 1000, 100, false, 0, 0}, {'c', 7, 100, true, 0, 7},
        {'t', 1100, 101, false, 0, 0},  // unpaired second: nothing
        {'t', 1300, 103, false, 0, 0}, {'c', 9, 103, true, 100, 9}}},
      {"concurrency first pairs the same way", false,
       {{'c', 3, 50, false, 0, 0}, {'t', 10, 50, true, 0, 3}}},
      {"a falling total gives 0 and becomes the new base", false,
       {{'t', 1000, 10, false, 0, 0}, {'c', 1, 10, true, 0, 1},
        {'t', 400, 11, false, 0, 0}, {'c', 1, 11, true, 0, 1},
        {'t', 500, 12, false, 0, 0}, {'c', 1, 12, true, 100, 1}}},
      {"PgBouncer: 50 requests with 80 active give 0", true,
       {{'t', 50, 20, false, 0, 0}, {'c', 80, 20, true, 0, 80},
        {'t', 200, 21, false, 0, 0}, {'c', 80, 21, true, 120, 80}}},
      // The clock set back within a second: the ticks name second 101 twice.
      {"a second paired again gives nothing, and its total is the next base", false,
       {{'t', 1000, 100, false, 0, 0}, {'c', 5, 100, true, 0, 5},
        {'t', 2000, 101, false, 0, 0}, {'c', 6, 101, true, 1000, 6},
        {'t', 3000, 101, false, 0, 0}, {'c', 7, 101, false, 0, 0},
        {'t', 4000, 102, false, 0, 0}, {'c', 8, 102, true, 1000, 8}}},
      {"PgBouncer: a second paired again gives nothing either", true,
       {{'t', 1000, 10, false, 0, 0}, {'c', 50, 10, true, 0, 50},
        {'t', 2000, 11, false, 0, 0}, {'c', 50, 11, true, 1000, 50},
        {'t', 3000, 11, false, 0, 0}, {'c', 60, 11, false, 0, 0},
        {'t', 4000, 12, false, 0, 0}, {'c', 60, 12, true, 1000, 60}}},
      // The repeated second's total not read (its poll failed): its base is
      // the last total less the repeated second's connections, once.
      {"PgBouncer: a second paired again by its concurrency alone", true,
       {{'t', 1000, 10, false, 0, 0}, {'c', 50, 10, true, 0, 50},
        {'t', 2000, 11, false, 0, 0}, {'c', 50, 11, true, 1000, 50},
        {'c', 60, 11, false, 0, 0},
        {'t', 4000, 12, false, 0, 0}, {'c', 60, 12, true, 2000, 60}}},
  };
  for (const auto& c : cases) {
    fl::Pairing p(c.bouncer);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const auto& s = c.steps[i];
      if (s.kind == 't') {
        p.Tput(obs(s.value, s.ts));
      } else {
        p.Conc(obs(s.value, s.ts));
      }
      auto got = p.Pair();
      if (s.kind == 't' && !s.paired) {
        // A lone throughput observation may still pair with an older
        // concurrency one of another second: never.
        EXPECT_FALSE(got.has_value()) << c.name << " step " << i;
        continue;
      }
      ASSERT_EQ(got.has_value(), s.paired) << c.name << " step " << i;
      if (!got) continue;
      EXPECT_EQ(got->Throughput, s.rate) << c.name << " step " << i;
      EXPECT_EQ(got->Concurrency, s.conc) << c.name << " step " << i;
      EXPECT_EQ(got->Timestamp.Seconds(), s.ts);
    }
  }
}

// The loop on its own task with the real detectors.
struct Loop {
  explicit Loop(fl::LoopParams p) : params(std::move(p)) {
    task = core::StartTask("detectFaults", [this] { status = fl::DetectFaults(params); });
  }
  ~Loop() { Finish(); }
  // Closes both observation queues and waits for the loop to return.
  void Finish() {
    params.tput.Close();
    params.conc.Close();
    task.Join();
  }
  // One second: total and concurrency. Each waits until the loop took it, as
  // producers a second apart would: a feeder running ahead would let two
  // totals pass before their concurrency, leaving seconds unpaired.
  void Second(double total, double conc, uint32_t ts) {
    feed(params.tput, obs(total, ts));
    feed(params.conc, obs(conc, ts));
  }
  static void feed(fl::ObsChan ch, fl::Observation o) {
    ch.Send(o);
    while (ch.Len() != 0 && !ch.Closed()) std::this_thread::yield();
  }

  fl::LoopParams params;
  core::Task task;
  core::Status status;
};

fl::LoopParams params(bool pileup, std::vector<std::string> detectors = {}) {
  return {.metrics = core::Chan<core::telemetry::Sample>(400),
          .events = core::Chan<api_client::Event>(40),
          .faults_to_send = core::Chan<api_client::Event>(fl::kFaultsCapacity),
          .tput = fl::ObsChan(fl::kObservationCapacity),
          .conc = fl::ObsChan(fl::kObservationCapacity),
          .pgbouncer_mode = false,
          .host_id = 42,
          .disable_pileup_detector = !pileup,
          .detectors = std::move(detectors)};
}

template <typename T>
std::vector<T> drain(core::Chan<T> ch) {
  std::vector<T> out;
  while (auto v = ch.TryReceive()) out.push_back(std::move(*v));
  return out;
}

TEST(DetectFaults, PileUpAfterSixtySecondsAtHundred) {
  testlib::LogCapture log(4);
  auto p = params(/*pileup=*/true);
  {
    Loop loop(p);
    uint32_t t = 1000;
    double total = 0;
    for (int i = 0; i < 60; ++i) loop.Second(total += 500, 100, t++);
    // The fault ends on the first quiet second.
    loop.Second(total += 500, 5, t++);
    loop.Finish();
    ASSERT_TRUE(loop.status);
  }
  auto begun = drain(p.faults_to_send);
  ASSERT_EQ(begun.size(), 1u);
  EXPECT_EQ(begun[0].Category, "pile-up");
  EXPECT_EQ(begun[0].Start, 1059u);
  EXPECT_EQ(begun[0].Type, "PostgreSQL Server Stall");
  EXPECT_EQ(begun[0].Metric, "pgsql.status.questions");
  EXPECT_EQ(begun[0].Level, "warn");
  EXPECT_EQ(begun[0].Host, 42u);
  EXPECT_EQ(begun[0].Message, core::Sprintf("PostgreSQL Server Stall - Duration 1.00s, Severity %.2f",
                                            begun[0].Score));
  auto ended = drain(p.events);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].UUID, begun[0].UUID);
  auto samples = drain(p.metrics);
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].Timestamp.Seconds(), 1060u);
  EXPECT_EQ(samples[0].Get("pgsql.status.quorvantide_faults").Value, 1);
  EXPECT_EQ(samples[0].Get("pgsql.status.quorvantide_faults").Type, 'c');
  EXPECT_EQ(log.Grep("fault in progress").size(), 1u);
}

TEST(DetectFaults, PileUpOffByDefault) {
  auto p = params(/*pileup=*/false);
  {
    Loop loop(p);
    uint32_t t = 1000;
    double total = 0;
    for (int i = 0; i < 70; ++i) loop.Second(total += 500, 100, t++);
  }
  EXPECT_TRUE(drain(p.faults_to_send).empty());
}

TEST(DetectFaults, StallAfterWarmUp) {
  auto p = params(/*pileup=*/false);
  {
    Loop loop(p);
    uint32_t t = 5000;
    double total = 0;
    // A steady series with a little noise: about 1000 queries a second, 20 running.
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> noise(-3, 3);
    for (int i = 0; i < 600; ++i) loop.Second(total += 1000 + noise(rng), 20 + noise(rng) / 3, t++);
    loop.Second(total += 100, 200, t++);  // a tenth completes while ten times as many run
  }
  auto begun = drain(p.faults_to_send);
  ASSERT_EQ(begun.size(), 1u);
  EXPECT_EQ(begun[0].Category, "stall");
  EXPECT_EQ(begun[0].Start, 5600u);
  EXPECT_GE(begun[0].Score, 6.0);
  EXPECT_EQ(begun[0].Message, core::Sprintf("PostgreSQL Server Stall - Duration 1.00s, Severity %.2f",
                                            begun[0].Score));
}

// Guards the first pair's rate: it has no earlier total, and learnt as a
// throughput of 0 it widened the throughput bands so far that a stall two
// minutes after the agent started (and for about five minutes) went unseen.
TEST(DetectFaults, StallTwoMinutesAfterStart) {
  auto p = params(/*pileup=*/false);
  {
    Loop loop(p);
    uint32_t t = 7000;
    double total = 5'000'000;  // the server's running total when the agent starts
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> noise(-30, 30);
    std::uniform_int_distribution<int> conc(-1, 1);
    for (int i = 0; i < 120; ++i) loop.Second(total += 470 + noise(rng), 13 + conc(rng), t++);
    loop.Second(total += 47, 120, t++);  // a tenth completes while nine times as many run
  }
  auto begun = drain(p.faults_to_send);
  ASSERT_EQ(begun.size(), 1u);
  EXPECT_EQ(begun[0].Category, "stall");
  EXPECT_EQ(begun[0].Start, 7120u);
}

// Guards a second the ticks name twice (the wall clock set back by less than
// a second): fed to the detectors twice, each time as a throughput of 0, it
// widened the throughput bands so far that a halved throughput five seconds
// later went unseen.
TEST(DetectFaults, StallJustAfterARepeatedSecond) {
  auto p = params(/*pileup=*/false);
  {
    Loop loop(p);
    uint32_t t = 5000;
    double total = 0;
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> noise(-30, 30);
    auto steady = [&](int n) {
      for (int i = 0; i < n; ++i) loop.Second(total += 1000 + noise(rng), 20 + noise(rng) / 10, t++);
    };
    steady(300);
    --t;
    steady(1);  // the second before again
    steady(5);
    loop.Second(total += 500, 40, t++);  // half completes while twice as many run
  }
  auto begun = drain(p.faults_to_send);
  ASSERT_EQ(begun.size(), 1u);
  EXPECT_EQ(begun[0].Category, "stall");
  EXPECT_EQ(begun[0].Start, 5305u);
}

TEST(DetectFaults, TwoFaultsEndingInOneSecond) {
  auto p = params(false, {"pile-up", "pile-up:b"});
  {
    Loop loop(p);
    uint32_t t = 1;
    for (int i = 0; i < 62; ++i) loop.Second(10.0 * i, 150, t++);
    loop.Second(1000, 1, t++);
  }
  EXPECT_EQ(drain(p.faults_to_send).size(), 2u);
  EXPECT_EQ(drain(p.events).size(), 2u);
  auto samples = drain(p.metrics);
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].Get("pgsql.status.quorvantide_faults").Value, 2);
}

TEST(DetectFaults, PgBouncerModeNamesItsMetric) {
  auto p = params(true);
  p.pgbouncer_mode = true;
  {
    Loop loop(p);
    for (uint32_t t = 1; t <= 60; ++t) loop.Second(1000.0 * t, 120, t);
  }
  auto begun = drain(p.faults_to_send);
  ASSERT_EQ(begun.size(), 1u);
  EXPECT_EQ(begun[0].Metric, "host.totals.queries.tput");
}

// Guards the loop's pace: a tracker that does not read costs at most the
// forwarding budget and a warning, never a blocked loop.
TEST(DetectFaults, FullTrackerQueueDropsWithWarning) {
  testlib::LogCapture log(4);
  auto p = params(true);
  for (size_t i = 0; i < fl::kFaultsCapacity; ++i) ASSERT_TRUE(p.faults_to_send.TrySend(api_client::Event{}));
  {
    Loop loop(p);
    for (uint32_t t = 1; t <= 60; ++t) loop.Second(10.0 * t, 150, t);
    loop.Second(1000, 1, 61);
  }
  auto lines = log.Grep("unable to send fault event");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" to tracker"), std::string::npos) << lines[0];
  EXPECT_EQ(drain(p.events).size(), 1u) << "the ended fault still reaches the service";
}

TEST(DetectFaults, EndsWhenBothQueuesClose) {
  auto p = params(false);
  Loop loop(p);
  p.tput.Close();
  Loop::feed(p.conc, obs(1, 1));  // the other queue still feeds the loop
  loop.Finish();
  EXPECT_TRUE(loop.status);
}

TEST(Keeper, HighAlertForFaultDuration) {
  testlib::LogCapture log(4);
  agents::common::AtomicBool alert(false);
  fl::Keeper k(std::chrono::seconds(15), &alert);
  auto at = [](int s) { return core::WallTime(std::chrono::seconds(1'700'000'000 + s)); };
  k.OnTick(at(0));
  EXPECT_FALSE(alert.Get()) << "no fault yet";
  k.OnFault();  // between the ticks of second 0 and 1
  for (int s = 1; s <= 15; ++s) {
    k.OnTick(at(s));
    EXPECT_TRUE(alert.Get()) << s;
  }
  EXPECT_TRUE(log.Grep("fault high-alert period ended").empty());
  k.OnTick(at(16));
  EXPECT_FALSE(alert.Get());
  k.OnTick(at(17));
  EXPECT_EQ(log.Grep("fault high-alert period ended").size(), 1u);
}

// Guards a fault that another agent reported just before this one started:
// the tracker forwards it on its first tick, which the keeper may not have
// taken yet; counted from the zero time, the fault raised no alert at all.
TEST(Keeper, FaultBeforeTheFirstTickCountsFromIt) {
  testlib::LogCapture log(4);
  agents::common::AtomicBool alert(false);
  fl::Keeper k(std::chrono::seconds(15), &alert);
  auto at = [](int s) { return core::WallTime(std::chrono::seconds(1'700'000'000 + s)); };
  k.OnFault();
  for (int s = 0; s <= 15; ++s) {
    k.OnTick(at(s));
    EXPECT_TRUE(alert.Get()) << s;
  }
  k.OnTick(at(16));
  EXPECT_FALSE(alert.Get());
  EXPECT_EQ(log.Grep("fault high-alert period ended").size(), 1u);
  k.OnTick(at(17));
  EXPECT_FALSE(alert.Get()) << "counted once, from the first tick";
}

// Guards the wall clock set back after a fault: the alert counted from the
// fault's tick went on until the clock had caught up again.
TEST(Keeper, ClockSetBackKeepsTheTimeSinceTheFault) {
  auto at = [](int s) { return core::WallTime(std::chrono::seconds(1'700'000'000 + s)); };
  for (int back : {1, 600, 86'400}) {
    agents::common::AtomicBool alert(false);
    fl::Keeper k(std::chrono::seconds(15), &alert);
    k.OnTick(at(100));
    k.OnFault();
    k.OnTick(at(101));
    ASSERT_TRUE(alert.Get()) << back;
    const int stepped = 102 - back;  // the next tick: still 1 s after the fault
    k.OnTick(at(stepped));
    EXPECT_TRUE(alert.Get()) << back << ": the fault is still recent";
    k.OnTick(at(stepped + 14));
    EXPECT_TRUE(alert.Get()) << back;
    k.OnTick(at(stepped + 15));
    EXPECT_FALSE(alert.Get()) << back << ": fault-duration after the fault";
  }
  // A fault long over stays over when the clock goes back past it.
  agents::common::AtomicBool alert(false);
  fl::Keeper k(std::chrono::seconds(15), &alert);
  k.OnTick(at(0));
  k.OnFault();
  k.OnTick(at(3600));
  k.OnTick(at(-600));
  EXPECT_FALSE(alert.Get());
}

TEST(Keeper, TaskFollowsTicksAndEnds) {
  agents::common::AtomicBool alert(false);
  core::Chan<api_client::Event> faults(0);
  core::Chan<core::WallTime> ticks(0);
  agents::checkin::Table table;
  auto st = table.Start("sendFaults");
  core::Chan<int> handled(100);  // one token per tick the keeper finished
  st->Subscribe([&](const std::string&) { (void)handled.TrySend(1); });
  auto task = core::StartTask("sendFaults", [&] {
    fl::SendFaults({.faults_received = faults, .fault_duration = std::chrono::seconds(15),
                    .high_alert = &alert},
                   ticks, st);
  });
  auto at = [](int s) { return core::WallTime(std::chrono::seconds(1'700'000'000 + s)); };
  // Unbuffered queues: a send finds room only while the keeper waits, so a
  // fault sent after a tick was handled is handled before the next tick.
  ticks.Send(at(0));
  handled.Receive();
  faults.Send(api_client::Event{});
  // The fault may be taken with the next tick; by the second it was.
  ticks.Send(at(1));
  handled.Receive();
  ticks.Send(at(2));
  handled.Receive();
  EXPECT_TRUE(alert.Get());
  ticks.Send(at(17));
  handled.Receive();
  EXPECT_FALSE(alert.Get());
  ticks.Close();
  task.Join();
  EXPECT_EQ(table.Status("sendFaults"), "OK");
}

}  // namespace

// End to end on one manual ticker: another agent's fault file in the log
// folder reaches the keeper through the fault tracker, raises the high alert,
// and the alert ends fault-duration later with one line.
TEST(HighAlert, ForeignFaultFileThroughTheTracker) {
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/rr-faultloop-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  core::Finally remove_dir{[&] { fs::remove_all(dir); }};  // also when an assertion ends the test
  testlib::LogCapture log(4);
  core::WallTime t0 =
      std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  {
    core::Chan<core::WallTime> source(0);
    auto ticker = core::polytick::NewManual(source);
    agents::checkin::Table table;
    agents::zel::tracker::Tracker tracker({.NotifyDir = dir,
                                           .Interlude = std::chrono::minutes(2),
                                           .FaultFileName = "ri-rizar-oreruru-%s.fault",
                                           .Host = 42,
                                           .AgentName = "ri-rizar-oreruru"},
                                          table);
    core::Chan<api_client::Event> to_send(fl::kFaultsCapacity), received(fl::kFaultsCapacity);
    tracker.Start(ticker.Subscribe("faultTracker1"), ticker.Subscribe("faultTracker2"), to_send,
                  received);
    agents::common::AtomicBool alert(false);
    auto sub = ticker.Subscribe("sendFaults");
    auto sub_ticks = sub.C();  // ticks reach a subscriber only once it asked for its queue
    auto st = table.Start("sendFaults");
    core::Chan<int> handled(100);
    st->Subscribe([&](const std::string&) { (void)handled.TrySend(1); });
    auto keeper = core::StartTask("sendFaults", [&] {
      fl::SendFaults({.faults_received = received, .fault_duration = std::chrono::seconds(15),
                      .high_alert = &alert},
                     sub_ticks, st);
    });
    auto tick = [&](int s) {
      source.Send(t0 + std::chrono::seconds(s));
      handled.Receive();
    };
    tick(0);
    tick(1);
    EXPECT_FALSE(alert.Get());
    {
      std::ofstream f(dir + "/vi-other-abc.fault");
      f << "{\"start\":1,\"uuid\":\"abc\",\"category\":\"stall\",\"score\":9}\n";
    }
    // The tracker reads the folder on its own task: under load it may see the
    // file many ticks late, so give it time between ticks until it does. The
    // limit only keeps a broken test from hanging.
    int raised = -1;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int s = 2; raised < 0 && std::chrono::steady_clock::now() < give_up; ++s) {
      tick(s);
      if (alert.Get()) raised = s;
      if (raised < 0) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    ASSERT_GE(raised, 2) << "the fault file was not picked up";
    int cleared = -1;
    for (int s = raised + 1; s < raised + 30 && cleared < 0; ++s) {
      tick(s);
      if (!alert.Get()) cleared = s;
    }
    // Raised on the tick after the fault arrived (at tick raised-1 at the
    // latest) and held while within 15 s of that tick.
    EXPECT_GE(cleared - raised, 15);
    EXPECT_LE(cleared - raised, 16);
    EXPECT_EQ(log.Grep("fault high-alert period ended").size(), 1u);
    ticker.Stop();
    tracker.Stop();
    tracker.Wait();
    keeper.Join();
  }
}
