// registry_test.cc: registering detectors by name, the life of a fault event
// and forwarding within the budget.
#include "agents/zel/registry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "testlib/logcapture/log_capture.h"

namespace agents::zel {
namespace {

using core::telemetry::LittleObservation;

// Throughput is fixed at 10, so the scores expected below are the concurrency divided by 10: 150
// gives 15 and 170 gives 17.
LittleObservation obs(double c, uint32_t ts) { return {.Throughput = 10, .Concurrency = c, .Timestamp = core::ts::Ts(ts)}; }

// Runs a pile-up up to the observation before its first fault.
void primePileUp(FaultDetector& fd, uint32_t& ts) {
  // The 60th such observation opens the fault, so 59 must not. ts is taken by reference and is
  // left at the time of that next observation. A failed ASSERT in here leaves only this helper,
  // not the calling test.
  for (int i = 0; i < 59; ++i) ASSERT_FALSE(fd.AddObservation(obs(150, ts++)));
}

TEST(Registry, Register) {
  FaultDetector fd;
  ASSERT_TRUE(fd.Register({"stall:disk", "stall:foo", "pile-up:x"}));
  // Names() comes back sorted, not in the order of registration.
  EXPECT_EQ(fd.Names(), (std::vector<std::string>{"pile-up:x", "stall:disk", "stall:foo"}));

  for (const char* bad : {"spike", "stall:disk:x", "Stall", ""}) {
    // The valid "stall" comes first on purpose: if names were applied one by one, the failure of
    // the second would leave a changed set.
    auto st = fd.Register({"stall", bad});
    ASSERT_FALSE(st) << bad;
    EXPECT_TRUE(st.error().Is(ErrUnknownDetector()));
    EXPECT_EQ(st.error().text(), std::string("zel: unknown detector \"") + bad + "\"");
    // The previous set stays.
    EXPECT_EQ(fd.Names().size(), 3u) << bad;
  }
  // A successful call replaces the set instead of adding to it.
  ASSERT_TRUE(fd.Register({"stall"}));
  EXPECT_EQ(fd.Names(), (std::vector<std::string>{"stall"}));
}

TEST(Registry, FaultOpensGrowsAndEnds) {
  FaultDetector fd;
  ASSERT_TRUE(fd.Register({"pile-up"}));
  uint32_t ts = 1000;
  primePileUp(fd, ts);
  EXPECT_TRUE(fd.UnrecordedFaults().empty());

  // Priming used 1000 to 1058, so start is 1059: the event begins at the observation that opened
  // it, not at the first high one.
  uint32_t start = ts;
  ASSERT_TRUE(fd.AddObservation(obs(150, ts++)));
  auto opened = fd.UnrecordedFaults();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_TRUE(fd.UnrecordedFaults().empty());  // taken
  // e refers to the live record, which later observations change, so the opening values must be
  // checked before more are added.
  const api_client::Event& e = *opened[0];
  EXPECT_EQ(e.Start, start);
  EXPECT_EQ(e.Category, "pile-up");
  EXPECT_EQ(e.Duration, 1);
  EXPECT_EQ(e.Score, 15);
  ASSERT_EQ(e.UUID.size(), 32u);
  EXPECT_EQ(e.UUID.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The detector leaves these fields unset; a hook passed to ForwardFaults can fill them in.
  EXPECT_TRUE(e.Type.empty() && e.Level.empty() && e.Host == 0);

  // While the fault is open each observation returns true and adds 1 to Duration. Score keeps the
  // peak: 170 raises it to 17, and the 160 after it does not lower it.
  ASSERT_TRUE(fd.AddObservation(obs(170, ts++)));
  ASSERT_TRUE(fd.AddObservation(obs(160, ts++)));
  EXPECT_TRUE(fd.UnrecordedFaults().empty());
  EXPECT_TRUE(fd.EndedFaults().empty());
  // Concurrency falls to 10, which ends the fault. This observation returns false and is not
  // counted, so Duration stays at 3.
  ASSERT_FALSE(fd.AddObservation(obs(10, ts++)));
  auto ended = fd.EndedFaults();
  ASSERT_EQ(ended.size(), 1u);
  // Both are shared pointers, so this compares identity and not content.
  EXPECT_EQ(ended[0], opened[0]);  // the same record, grown in place
  EXPECT_EQ(ended[0]->Duration, 3);
  EXPECT_EQ(ended[0]->Score, 17);
  EXPECT_EQ(ended[0]->Start, start);
  EXPECT_TRUE(fd.EndedFaults().empty());
}

TEST(Registry, TwoDetectorsOnOneObservation) {
  FaultDetector fd;
  // The same kind with and without a suffix makes two independent detectors, and a single
  // observation opens a fault in each.
  ASSERT_TRUE(fd.Register({"pile-up", "pile-up:other"}));
  uint32_t ts = 1;
  primePileUp(fd, ts);
  ASSERT_TRUE(fd.AddObservation(obs(200, ts)));
  auto opened = fd.UnrecordedFaults();
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_NE(opened[0]->UUID, opened[1]->UUID);
  // Compared as a set, so the test does not depend on the order in which the two events are handed
  // over.
  std::set<std::string> cats{opened[0]->Category, opened[1]->Category};
  EXPECT_EQ(cats, (std::set<std::string>{"pile-up", "pile-up:other"}));
}

TEST(Registry, ForwardCopiesWhatTheHookLeft) {
  FaultDetector fd;
  auto e = std::make_shared<api_client::Event>();
  e->UUID = "u1";
  core::Chan<api_client::Event> out(5);
  // With no events there is nothing to fail, so the result is true and no hook is needed.
  EXPECT_TRUE(fd.ForwardFaults({}, out, "nowhere", nullptr));
  int calls = 0;
  // The hook runs before the event is copied into the queue, which is why the received copy
  // carries Host 42 and Type "fault".
  ASSERT_TRUE(fd.ForwardFaults({e}, out, "tracker", [&](api_client::Event& ev) {
    ++calls;
    ev.Host = 42;
    ev.Type = "fault";
  }));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(e->Host, 42u);  // the hook works on the shared record
  auto got = out.TryReceive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Host, 42u);
  EXPECT_EQ(got->Type, "fault");
  // A copy: later changes to the open event do not reach the receiver.
  e->Duration = 9;
  EXPECT_EQ(got->Duration, 0);
}

TEST(Registry, ForwardShares) {
  using namespace std::chrono_literals;
  EXPECT_EQ(ForwardShare(1), 500ms);
  EXPECT_EQ(ForwardShare(4), 125ms);
  // 500 ms over three events is 166,666,666.67 ns, rounded down so that the shares never add up to
  // more than the budget.
  EXPECT_EQ(ForwardShare(3), core::Duration(166'666'666));
}

// A queue that takes nothing costs the whole budget once, not per event, and
// every event is warned about.
TEST(Registry, FullQueueDropsWithinBudget) {
  testlib::LogCapture log(3);  // WARN: no pid in the lines
  FaultDetector fd;
  core::Chan<api_client::Event> out(1);
  // Takes the only slot, and nobody receives, so each send has to wait out its share: 4 x 125 ms =
  // 500 ms.
  ASSERT_TRUE(out.TrySend(api_client::Event{}));
  std::vector<EventPtr> events;
  for (int i = 0; i < 4; ++i) {
    events.push_back(std::make_shared<api_client::Event>());
    events.back()->UUID = "id" + std::to_string(i);
  }
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(fd.ForwardFaults(events, out, "faults", nullptr));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, std::chrono::milliseconds(500));
  auto lines = log.Lines();
  // One line per event in the given order: a send that times out does not stop the ones after it
  // from being tried.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "[WARN] unable to send fault event id0 to faults");
  EXPECT_EQ(lines[3], "[WARN] unable to send fault event id3 to faults");
}

}  // namespace
}  // namespace agents::zel
