// frame_test.cc: the counter point and the statistics line.
#include "core/aggregator/frame.h"

#include <gtest/gtest.h>

namespace core::aggregator {
namespace {

TEST(Frame, CounterPoint) {
  EXPECT_EQ(CounterName("ri-rizar-oreruru"), "agents.ri_rizar_oreruru.metrics_sent.count");
  auto s = core::telemetry::NewSample(1, core::ts::Ts(5));
  for (int i = 0; i < 12; ++i) s.Add("m" + std::to_string(i), i, 'g');
  AddCounter(s, CounterName("x"));
  EXPECT_EQ(s.GetNumMetrics(), 13u);
  auto c = s.Get("agents.x.metrics_sent.count");
  EXPECT_EQ(c.Value, 12);
  EXPECT_EQ(c.Type, 'c');
  // Added again, it replaces the earlier point and counts it.
  AddCounter(s, CounterName("x"));
  EXPECT_EQ(s.GetNumMetrics(), 13u);
  EXPECT_EQ(s.Get("agents.x.metrics_sent.count").Value, 13);

  auto empty = core::telemetry::NewSample(1, core::ts::Ts(5));
  AddCounter(empty, CounterName("x"));
  EXPECT_EQ(empty.GetNumMetrics(), 0u);
  auto one = core::telemetry::NewSample(1, core::ts::Ts(5));
  one.Add("a", 1, 'g');
  AddCounter(one, "");
  EXPECT_EQ(one.GetNumMetrics(), 1u);
}

TEST(Frame, StatsLine) {
  Stats st;
  EXPECT_EQ(st.Line("SendToAggregator", "127.0.0.1:8034", false),
            "SendToAggregator(127.0.0.1:8034): cntMetrics=0  cntBytes=0  cntWrites=0  "
            "cntWriteErrors=0 (last error: <nil>)");
  st.CountMetrics(3);
  st.CountWrite(55);
  st.Failed(Error("boom"));
  EXPECT_EQ(st.Line("sendBinaryToAggregatorPacket", "a", true),
            "sendBinaryToAggregatorPacket(a) (exiting): cntMetrics=3  cntBytes=55  cntWrites=1  "
            "cntWriteErrors=1 (last error: boom)");
  st.Reset();
  EXPECT_EQ(st.Metrics(), 0);
  EXPECT_FALSE(st.LastError());
}

}  // namespace
}  // namespace core::aggregator
