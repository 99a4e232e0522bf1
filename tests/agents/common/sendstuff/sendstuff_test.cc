// The settings uploader: bursts batched 5 ticks after their last map, the
// "hammered" cut-off, retry after a failure, only-changed filtering and
// delivery after the queue closes, on a manual ticker and the fake service.
#include "agents/common/sendstuff/sendstuff.h"

#include <gtest/gtest.h>

#include "agents/checkin/harness.h"
#include "core/task.h"

namespace agents::common::sendstuff {
namespace {

using namespace std::chrono_literals;
using agents::testing::Answer;
using agents::testing::LogCapture;
using agents::testing::ServiceTest;
using agents::testing::WaitUntil;

// Drives the uploader in simulated seconds, with no real waiting. A manual ticker delivers one
// tick per second, run() passes it to the uploader and then hands over that second's map, and the
// fake service records the requests that result. The subscription, the state and the last-sent
// values belong to the fixture, so uploaders made within one test share them. The final test
// instead runs the whole task on its own ticker.
class UploaderTest : public ServiceTest {
 protected:
  void SetUp() override {
    // The base goes first, since make() and run() rely on the client and the service it provides.
    ServiceTest::SetUp();
    ticker_ = core::polytick::NewManual(core::Chan<core::WallTime>(1));
    sub_ = std::make_unique<core::polytick::Subscriber>(ticker_.Subscribe("SendVarsToAPI"));
    ticks_ = sub_->C();
    state_ = table_.Start("SendVarsToAPI");
  }
  void TearDown() override {
    ticker_.Stop();
    ServiceTest::TearDown();
  }
  std::unique_ptr<Uploader> make(bool only_changed = false) {
    // The spread is fixed at 100 to make the retry time predictable: a send that fails at 5 is
    // repeated at 405.
    return std::make_unique<Uploader>(
        client_, 7, *sub_, state_,
        Uploader::Options{.only_changed = only_changed, .last = &last_, .spread = [] { return 100; }});
  }
  // Second by second from `from` to `to`: the tick of the second first, then
  // the map of that second. Returns the seconds at which variables were sent.
  std::vector<int> run(Uploader& up, int from, int to, const std::map<int, Vars>& maps = {}) {
    std::vector<int> sent;
    for (int s = from; s <= to; ++s) {
      ticker_.Deliver(core::WallTime(std::chrono::seconds(1'700'000'000 + s)));
      if (ticks_.TryReceive()) {
        // A send is detected by the request count rising during OnTick, so this relies on the
        // request being made before OnTick returns.
        size_t before = svc_->RequestCount();
        up.OnTick();
        if (svc_->RequestCount() > before) sent.push_back(s);
      }
      // The map comes after the tick of its own second, so the first tick it sees is the next one:
      // a map at 0 is sent at 5, not at 4.
      if (auto it = maps.find(s); it != maps.end()) up.OnVars(it->second);
    }
    return sent;
  }
  // Failed attempts are included too, as the service records a request whatever it answers.
  std::vector<Vars> bodies() {
    std::vector<Vars> out;
    for (auto& r : RequestsTo("/hosts/7/variables")) {
      EXPECT_EQ(r.method, "PUT");
      out.push_back(r.BodyJson().get<Vars>());
    }
    return out;
  }

  core::polytick::Ticker ticker_ = core::polytick::NewManual(core::Chan<core::WallTime>(1));
  std::unique_ptr<core::polytick::Subscriber> sub_;
  core::Chan<core::WallTime> ticks_;
  checkin::Table table_;
  checkin::StatePtr state_;
  LastValues last_;
};

TEST_F(UploaderTest, OneMapIsSentAtTheFifthTickAfterIt) {
  auto up = make();
  EXPECT_EQ(run(*up, 0, 20, {{0, {{"work_mem", "4MB"}}}}), (std::vector<int>{5}));
  EXPECT_EQ(bodies(), (std::vector<Vars>{{{"work_mem", "4MB"}}}));
  EXPECT_EQ(table_.Status("SendVarsToAPI"), "OK");
}

TEST_F(UploaderTest, BurstIsSentTogetherAfterItsLastMap) {
  auto up = make();
  // Each map restarts the wait, so the last one at 6 puts the send at 6 + 5 = 11. The maps are
  // merged by name, and the later "a" replaces the earlier.
  EXPECT_EQ(run(*up, 0, 30, {{0, {{"a", "1"}}}, {2, {{"b", "2"}}}, {4, {{"c", "3"}}}, {6, {{"a", "4"}}}}),
            (std::vector<int>{11}));
  EXPECT_EQ(bodies(), (std::vector<Vars>{{{"a", "4"}, {"b", "2"}, {"c", "3"}}}));
}

TEST_F(UploaderTest, LongBurstIsCutOffAfterTenRearms) {
  LogCapture log(4);
  auto up = make();
  std::map<int, Vars> maps;
  // Maps arrive at 0 to 11. The tenth, at 9, is the last to move the send, giving 9 + 5 = 14; v10
  // and v11 are still added to the body but are not in the log line.
  for (int s = 0; s < 12; ++s) maps[s] = {{"v" + std::to_string(s), "x"}};
  EXPECT_EQ(run(*up, 0, 30, maps), (std::vector<int>{14})) << "5 ticks after the tenth map";
  auto hammered = log.Grep("SendVarsToAPI hammered by map[");
  ASSERT_EQ(hammered.size(), 1u);
  EXPECT_NE(hammered[0].find("hammered by map[v0:x v1:x v2:x v3:x v4:x v5:x v6:x v7:x v8:x v9:x]"),
            std::string::npos)
      << hammered[0];
  EXPECT_EQ(bodies()[0].size(), 12u) << "maps after the cut-off ride along";
}

TEST_F(UploaderTest, FailedSendIsRepeatedAfterTheSpreadPeriod) {
  LogCapture log(3);
  svc_->Enqueue(Answer::Status(503));
  auto up = make();
  // Map at 0, send fails at 5; with r = 100 the next attempt is at 405.
  EXPECT_EQ(run(*up, 0, 500, {{0, {{"a", "1"}}}}), (std::vector<int>{5, 405}));
  EXPECT_EQ(bodies().size(), 2u);
  EXPECT_EQ(bodies()[1], (Vars{{"a", "1"}})) << "nothing is dropped";
  EXPECT_EQ(log.Grep("error sending variables:").size(), 1u);
  EXPECT_EQ(table_.Status("SendVarsToAPI"), "OK");
}

TEST_F(UploaderTest, OnlyChangedSkipsRepeats) {
  auto up = make(/*only_changed=*/true);
  Vars m{{"a", "1"}};
  EXPECT_EQ(run(*up, 0, 10, {{0, m}}), (std::vector<int>{5}));
  // The same uploader continues at 11, so the seconds keep rising and the values sent at 5 are
  // still known.
  EXPECT_EQ(run(*up, 11, 30, {{11, m}}), (std::vector<int>{})) << "an identical map is no change";
  // This uploader shares last_ with the first, yet with the filter off it sends the identical map
  // again.
  auto all = make(/*only_changed=*/false);
  EXPECT_EQ(run(*all, 31, 45, {{31, m}}), (std::vector<int>{36}));
}

TEST_F(UploaderTest, ClosedQueueStillDeliversPending) {
  auto up = make();
  // Stops after second 1, before the fifth tick, so the map is still waiting when the queue
  // closes.
  run(*up, 0, 1, {{0, {{"a", "1"}}}});
  EXPECT_FALSE(up->OnQueueClosed()) << "variables pending";
  bool ended = false;
  // The limit of 10 makes an uploader that never ends fail the test instead of hanging it.
  for (int s = 2; s <= 10 && !ended; ++s) {
    ticker_.Deliver(core::WallTime(std::chrono::seconds(1'700'000'000 + s)));
    if (ticks_.TryReceive()) ended = up->OnTick();
  }
  EXPECT_TRUE(ended);
  EXPECT_EQ(bodies().size(), 1u);
}

// The task itself: a map, the queue closed, ticks until it has delivered.
TEST_F(UploaderTest, TaskDeliversAndEndsWhenTheQueueCloses) {
  // The test keeps the source channel so that it can feed ticks while the task runs on its own.
  core::Chan<core::WallTime> source(1);
  auto ticker = core::polytick::NewManual(source);
  VarsChan vars = NewVarsCh();
  EXPECT_EQ(vars.Cap(), 10u);
  core::Latch ended;
  auto task = core::StartTask("SendVarsToAPI", [&] {
    SendVarsToAPI(vars, client_, 7, ticker, false);
    ended.Set();
  });
  ASSERT_TRUE(vars.Send({{"max_connections", "100"}}));
  vars.Close();
  uint32_t s = 1'700'000'000;
  ASSERT_TRUE(WaitUntil([&] {
    // TrySend does not wait when the one slot is taken. That second is then skipped, which is
    // harmless as the loop goes on until the task has ended.
    source.TrySend(core::ts::Ts(s++).Time());
    return ended.IsSet();
  }));
  task.Join();
  EXPECT_EQ(bodies(), (std::vector<Vars>{{{"max_connections", "100"}}}));
  // The task reports to the process-wide table, not to the fixture's table_.
  EXPECT_EQ(checkin::Default().Status("SendVarsToAPI"), "ExitedOK");
  EXPECT_FALSE(ticker.IsSubscribed("SendVarsToAPI"));
  source.Close();
}

}  // namespace
}  // namespace agents::common::sendstuff
