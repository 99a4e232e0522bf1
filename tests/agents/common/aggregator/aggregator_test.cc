// aggregator_test.cc: the endpoint choice on a fake clock, and the sender
// task end to end against the UDP sink.
#include "agents/common/aggregator/aggregator.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/task.h"
#include "gritwise/gritwise.h"
#include "log/log.h"
#include "testlib/logcapture/log_capture.h"
#include "testlib/aggrsink/logger_capture.h"
#include "testlib/aggrsink/sink.h"

namespace agents::common::aggregator {
namespace {

using namespace std::chrono_literals;

class ChoiceTest : public testing::Test {
 protected:
  // The choice's log lines without "[INFO] pid[N] ".
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (auto s : log_.Lines()) {
      if (s.rfind("[INFO] pid[", 0) == 0) s = s.substr(s.find("] ", 7) + 2);
      out.push_back(s);
    }
    return out;
  }
  Env env() {
    return Env{.clock = &clock_, .sleep = [this](core::Duration d) {
                 ++sleeps_;
                 clock_.Advance(d);
               }};
  }

  testlib::LogCapture log_{4};  // INFO: the choice's lines
  core::FakeClock clock_;
  int sleeps_ = 0;
};

TEST_F(ChoiceTest, UnixAddressSkippedAtOnce) {
  auto udp = testlib::aggrsink::UdpSink::Listen(testlib::aggrsink::Protocol::kBinary);
  ASSERT_TRUE(udp);
  auto got = ChooseEndpoint({"/var/run/quorvantide/vi-rovureriza/agg.sock", (*udp)->Addr()}, env());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (*udp)->Addr());
  EXPECT_EQ(sleeps_, 0);  // no retries for a refused socket type
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "Ignoring aggregator URI /var/run/quorvantide/vi-rovureriza/agg.sock: "
                         "socket type not supported by OS",
                         "Using aggregator URI " + (*udp)->Addr()}));
  // The probe is an empty datagram.
  auto d = (*udp)->WaitDatagrams(1);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].bytes, "");
}

// A failing address is retried every 300 ms until 4 s after the start; the
// next failing one then gets one attempt; none usable is the error.
TEST_F(ChoiceTest, RetriesWithinTheBudget) {
  core::SteadyTime t0 = clock_.Steady();
  auto got = ChooseEndpoint({"127.0.0.1", "127.0.0.1:70000"}, env());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrNoValidURIs()));
  EXPECT_EQ(got.error().text(), "No valid aggregator URIs");
  EXPECT_EQ(sleeps_, 14);  // attempts at 0, 0.3, ..., 4.2 s
  EXPECT_EQ(clock_.Steady() - t0, 4200ms);
  auto l = lines();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].rfind("Ignoring aggregator URI 127.0.0.1: ", 0), 0u) << l[0];
  EXPECT_EQ(l[1].rfind("Ignoring aggregator URI 127.0.0.1:70000: ", 0), 0u) << l[1];
}

TEST_F(ChoiceTest, EmptyList) {
  auto got = ChooseEndpoint({}, env());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrNoValidURIs()));
  EXPECT_EQ(sleeps_, 0);
}

TEST(SendToAggregatorDeath, NoValidURIsIsFatal) {
  EXPECT_EXIT(
      {
        core::Chan<core::telemetry::Sample> metrics(1);
        SendToAggregator({.Uris = {}, .BinaryProtocol = true}, "x", metrics, std::nullopt);
      },
      testing::ExitedWithCode(1), "\\[FATAL\\] pid\\[[0-9]+\\] No valid aggregator URIs");
}

// The task end to end, for both protocols: started under the runner, it
// chooses the sink, sends, and at shut-down gives its exit value and exits
// its check-in.
TEST(StartSender, EndToEnd) {
  for (bool binary : {true, false}) {
    auto udp = testlib::aggrsink::UdpSink::Listen(binary ? testlib::aggrsink::Protocol::kBinary
                                                         : testlib::aggrsink::Protocol::kText);
    ASSERT_TRUE(udp);
    core::FakeClock clock;
    agents::checkin::Table table(clock);
    testlib::aggrsink::LoggerCapture log;
    core::Chan<core::telemetry::Sample> metrics(400);
    core::Chan<int> exit(1);
    Env env{.clock = &clock, .checkins = &table, .logger = &log.logger};
    env.sender.clock = &clock;
    // A starter like the agent's: a task under the runner, kept here so the
    // test can wait for its end.
    core::Task task;
    TaskStarter start = [&](std::function<void()> body) {
      task = core::StartTask("sender", [body] { gritwise::Run(body); });
    };
    StartSender({.Uris = {"/run/x.sock", (*udp)->Addr()}, .BinaryProtocol = binary}, "ri-rizar-oreruru",
                metrics, exit, start, env);
    auto s = core::telemetry::NewSample(5, core::ts::Ts(1'000));  // an old second: sent at once
    s.Add("pgsql.status.questions", 12, 'd');
    ASSERT_TRUE(metrics.Send(s));
    metrics.Close();
    EXPECT_EQ(exit.Receive(), 1);
    task.Join();
    EXPECT_EQ(table.Status("aggregator.SendToAggregator"), "ExitedOK");
    auto d = (*udp)->WaitDatagrams(2);  // the probe and the data
    ASSERT_EQ(d.size(), 2u) << binary;
    EXPECT_EQ(d[0].bytes, "");
    EXPECT_EQ(d[1].metrics.size(), 2u) << binary;
    auto l = log.Lines();
    ASSERT_EQ(l.size(), 1u);
    EXPECT_NE(l[0].find(binary ? "sendBinaryToAggregatorPacket(" : "SendToAggregator("), std::string::npos);
    EXPECT_NE(l[0].find("(exiting): cntMetrics=2  "), std::string::npos) << l[0];
  }
}

}  // namespace
}  // namespace agents::common::aggregator
