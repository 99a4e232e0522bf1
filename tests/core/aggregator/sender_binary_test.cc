// sender_binary_test.cc: frames of whole samples, the pacing of the packet
// sender with the times given, and the whole sender against the UDP sink on
// an injected clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "core/aggregator/binary.h"
#include "core/aggregator/recording_client.h"
#include "core/aggregator/sender.h"
#include "core/task.h"
#include "testlib/aggrsink/logger_capture.h"
#include "testlib/aggrsink/sink.h"

namespace core::aggregator {
namespace {

using core::telemetry::NewSample;
using namespace std::chrono_literals;

constexpr uint32_t kSecond = 1'700'000'000;
const WallTime kT = WallTime(std::chrono::seconds(kSecond));

// A sample of `points` points (names "s<id>.p<i>") stamped `second`.
Sample sampleOf(int id, size_t points, uint32_t second = kSecond) {
  auto s = NewSample(9, core::ts::Ts(second));
  for (size_t i = 0; i < points; ++i) s.Add("s" + std::to_string(id) + ".p" + std::to_string(i), i, 'g');
  return s;
}

// Samples written so far, by the "s<id>" prefix of their points.
std::set<std::string> samplesWritten(const RecordingClient& c) {
  std::set<std::string> out;
  for (const auto& w : c.Writes()) {
    auto m = testlib::aggrsink::DecodeBinary(w);
    EXPECT_TRUE(m) << m.error().text();
    if (!m) continue;
    for (const auto& x : *m) {
      if (x.name[0] == 's') out.insert(x.name.substr(0, x.name.find('.')));
    }
  }
  return out;
}

// The Part's numbers: obsPerCycle 100 and ten queued samples of 10 points
// (9 and the counter) give a per-tick limit of 6; at 100 ms one sample
// leaves, at the first tick after 725 ms all the rest.
TEST(PacketSender, PacingWithinTheSecond) {
  RecordingClient c;
  PacketSender p(c, CounterName("x"));
  for (int i = 0; i < 10; ++i) p.OnSample(sampleOf(i, 9), kT + 10ms);
  EXPECT_EQ(p.Pending(), 10u);
  EXPECT_EQ(p.ObsPending(), 100);
  EXPECT_TRUE(c.Writes().empty());

  p.OnPacingTick(kT + 29ms);  // not past the first tick's time: nothing
  EXPECT_TRUE(c.Writes().empty());

  p.OnPacingTick(kT + 100ms);  // due 9, limit 6: one sample
  EXPECT_EQ(samplesWritten(c), (std::set<std::string>{"s0"}));
  EXPECT_EQ(p.ObsSent(), 10);

  p.OnPacingTick(kT + 300ms);  // due 37 - 10, limit 6: target 16, one more
  EXPECT_EQ(samplesWritten(c).size(), 2u);
  EXPECT_EQ(p.ObsSent(), 20);

  p.OnPacingTick(kT + 754ms);  // after the window: everything
  EXPECT_EQ(samplesWritten(c).size(), 10u);
  EXPECT_EQ(p.Pending(), 0u);
  EXPECT_EQ(p.ObsSent(), 0);
  EXPECT_EQ(p.stats().Metrics(), 100);
  EXPECT_EQ(p.stats().Writes(), 10);

  size_t writes = c.Writes().size();
  p.OnPacingTick(kT + 783ms);  // an empty queue sends nothing
  EXPECT_EQ(c.Writes().size(), writes);
  EXPECT_EQ(p.ObsPerCycle(), 100);  // a flush by a tick changes neither
  EXPECT_EQ(p.ObsPending(), 100);
}

// The grid behind the default pacing ticks: an idle sender skips the ticks
// it slept through, so the next one is always ahead of now and on the grid
// (a wait computed from a stale tick would fire at once, off the phase).
TEST(PacingGrid, NextTickIsOnTheGridAndAhead) {
  const SteadyTime first = SteadyTime(100ms);
  PacingGrid grid(first, 29ms);
  struct Case {
    Duration now;
    Duration want;
  } cases[] = {
      {0ms, 100ms},    // before the first tick: the first
      {99ms, 100ms},   //
      {100ms, 129ms},  // on a tick: the one after it
      {101ms, 129ms},  //
      {128ms, 129ms},  //
      {129ms, 158ms},  //
      {100ms + 29ms * 1000 + 5ms, 100ms + 29ms * 1001},  // long idle: no burst of missed ticks
  };
  for (const auto& c : cases) {
    EXPECT_EQ(grid.After(SteadyTime(c.now)), SteadyTime(c.want)) << "now " << c.now.count();
  }
}

TEST(PacketSender, LateSampleUpdatesObsPerCycle) {
  RecordingClient c;
  PacketSender p(c, "");
  for (int i = 0; i < 20; ++i) p.OnSample(sampleOf(i, 10), kT + 100ms);
  EXPECT_EQ(p.ObsPending(), 200);
  p.OnSample(sampleOf(99, 10), kT + 725ms);  // at 725 ms: flush, update, send
  EXPECT_EQ(samplesWritten(c).size(), 21u);
  EXPECT_DOUBLE_EQ(p.ObsPerCycle(), (200 + 14 * 100.0) / 15);
  EXPECT_EQ(p.ObsPending(), 0);
  // With nothing queued since, a late sample leaves obsPerCycle alone.
  p.OnSample(sampleOf(100, 10), kT + 900ms);
  EXPECT_DOUBLE_EQ(p.ObsPerCycle(), (200 + 14 * 100.0) / 15);
}

TEST(PacketSender, OlderSecondGoesAtOnce) {
  RecordingClient c;
  PacketSender p(c, "");
  p.OnSample(sampleOf(1, 3, kSecond - 1), kT + 10ms);
  EXPECT_EQ(samplesWritten(c), (std::set<std::string>{"s1"}));
  EXPECT_EQ(p.Pending(), 0u);
  p.OnSample(NewSample(9, core::ts::Ts(kSecond)), kT + 10ms);  // no points: ignored
  EXPECT_EQ(p.Pending(), 0u);
  p.Flush();
  EXPECT_EQ(c.Writes().size(), 1u);
}

// Guards the lost data: a point that fits no frame took the rest of its
// sample with it. Only that point is dropped now.
TEST(SendFrames, UnencodablePointDropsOnlyItself) {
  for (size_t len : {300u, 483u, 600u}) {
    RecordingClient c;
    Stats st;
    std::string buf;
    auto s = sampleOf(1, 40);
    s.Add(std::string(len, 'z'), 1, 'g');
    SendFrames(s, c, kPacketFrameCapacity, st, buf);
    EXPECT_EQ(st.Metrics(), 40) << len;
    ASSERT_TRUE(st.LastError()) << len;
    EXPECT_EQ(st.LastError()->text(), "encodeObservationsBinbuf returned 0");
    EXPECT_EQ(st.WriteErrors(), 0);
    size_t points = 0;
    for (const auto& w : c.Writes()) {
      auto m = testlib::aggrsink::DecodeBinary(w);
      ASSERT_TRUE(m) << m.error().text();
      points += m->size();
    }
    EXPECT_EQ(points, 40u) << len;
  }
}

TEST(SendFrames, FailedAndShortWritesReset) {
  RecordingClient c;
  Stats st;
  std::string buf;
  c.FailNext(1);
  SendFrames(sampleOf(1, 3), c, kPacketFrameCapacity, st, buf);
  EXPECT_EQ(st.WriteErrors(), 1);
  EXPECT_EQ(st.LastError()->text(), "write failed");
  EXPECT_EQ(c.Resets(), 1);
  EXPECT_EQ(st.Writes(), 1);
  EXPECT_EQ(st.Metrics(), 3);
  c.ShortBy(2);
  SendFrames(sampleOf(2, 1), c, kPacketFrameCapacity, st, buf);
  EXPECT_EQ(st.WriteErrors(), 2);
  EXPECT_EQ(st.LastError()->text(),
            "error sending frame (1 observations, 31 bytes) to aggregator: sent 29 bytes");
  EXPECT_EQ(c.Resets(), 2);
}

struct Harness {
  FakeClock clock{kT};
  Chan<Sample> metrics{0};  // hand-off: a Send returns once the sender took it
  Chan<WallTime> pacing{0};
  Chan<WallTime> stats{0};
  Chan<int> exit{1};
  testlib::aggrsink::LoggerCapture log;
  SenderEnv env() { return SenderEnv{.clock = &clock, .pacing_ticks = pacing, .stats_ticks = stats}; }
  // Returns once the sender has handled everything sent before, on any
  // queue: a hand-off completes only while the sender waits with every
  // queue empty, and an empty sample changes nothing.
  void sync() {
    ASSERT_TRUE(metrics.Send(NewSample(9, core::ts::Ts(1))));
    ASSERT_TRUE(metrics.Send(NewSample(9, core::ts::Ts(1))));
  }
};

// The whole sender on an injected clock: samples of the current second are
// held until the pacing ticks let them out; every datagram is one frame of
// at most 508 bytes whose length prefix is its size; the totals are what was
// fed; the exit value follows the exiting line.
TEST(PacketSenderLoop, ToTheSink) {
  auto sink = testlib::aggrsink::UdpSink::Listen(testlib::aggrsink::Protocol::kBinary);
  ASSERT_TRUE(sink);
  Harness h;
  std::string addr = (*sink)->Addr();
  auto task = StartTask("sender", [&] {
    SendBinaryToAggregator(h.metrics, h.exit, addr, "ri-rizar-oreruru", &h.log.logger, h.env());
  });

  h.clock.Advance(100ms);
  std::mt19937 rng(3);
  std::uniform_int_distribution<size_t> name_len(1, 255);
  std::map<std::string, double> fed;
  for (int i = 0; i < 10; ++i) {
    auto s = NewSample(77, core::ts::Ts(kSecond));
    for (int k = 0; k < 9; ++k) {
      std::string name = "s" + std::to_string(i) + "." + std::string(name_len(rng), 'n') + std::to_string(k);
      s.Add(name, i * 100 + k, 'd');
      fed[name] = i * 100 + k;
    }
    ASSERT_TRUE(h.metrics.Send(s));
  }
  h.sync();
  EXPECT_TRUE((*sink)->Datagrams().empty());  // held within the second

  ASSERT_TRUE(h.pacing.Send(h.clock.Now()));  // at 100 ms: one sample
  h.sync();
  size_t first = (*sink)->WaitDatagrams(1).size();
  EXPECT_GE(first, 1u);

  h.clock.Advance(660ms);  // 760 ms into the second
  ASSERT_TRUE(h.pacing.Send(h.clock.Now()));
  h.sync();
  h.metrics.Close();
  EXPECT_EQ(h.exit.Receive(), 1);
  task.Join();

  auto lines = h.log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("sendBinaryToAggregatorPacket(" + addr + ") (exiting): cntMetrics=100  cntBytes=", 0), 0u)
      << lines[0];
  EXPECT_NE(lines[0].find("cntWriteErrors=0 (last error: <nil>)"), std::string::npos);

  // Every sample's points fit in a few frames; collect until all arrived.
  size_t want_metrics = 100;
  std::vector<testlib::aggrsink::Metric> got;
  for (size_t n = 1; got.size() < want_metrics && n < 200; ++n) {
    auto d = (*sink)->WaitDatagrams(n);
    if (d.size() < n) break;
    got = (*sink)->Metrics();
  }
  EXPECT_TRUE((*sink)->Errors().empty());
  for (const auto& d : (*sink)->Datagrams()) {
    EXPECT_LE(d.bytes.size(), 508u);
    EXPECT_EQ((static_cast<uint8_t>(d.bytes[0]) << 8 | static_cast<uint8_t>(d.bytes[1])), static_cast<int>(d.bytes.size()));
  }
  ASSERT_EQ(got.size(), want_metrics);
  size_t counters = 0;
  for (const auto& m : got) {
    EXPECT_EQ(m.host, 77u);
    EXPECT_EQ(m.second, kSecond);
    if (m.name == "agents.ri_rizar_oreruru.metrics_sent.count") {
      ++counters;
      EXPECT_EQ(m.value, 9);
      EXPECT_EQ(m.type, 'c');
      continue;
    }
    ASSERT_TRUE(fed.count(m.name)) << m.name;
    EXPECT_EQ(m.value, fed[m.name]);
    EXPECT_EQ(m.type, 'd');
    fed.erase(m.name);
  }
  EXPECT_EQ(counters, 10u);
  EXPECT_TRUE(fed.empty());
}

// Without ticks from the environment the sender keeps its own pacing grid:
// samples it holds must still leave on its ticks, with no flush and no
// further sample to wake it (a sender that only waited for samples while
// holding some would keep them until the next second's).
TEST(PacketSenderLoop, OwnPacingTicksLetHeldSamplesOut) {
  auto sink = testlib::aggrsink::UdpSink::Listen(testlib::aggrsink::Protocol::kBinary);
  ASSERT_TRUE(sink);
  Harness h;
  h.clock.Advance(100ms);  // inside the window, past the first tick
  SenderEnv env{.clock = &h.clock, .stats_ticks = h.stats};
  std::string addr = (*sink)->Addr();
  auto task = StartTask("sender", [&] {
    SendBinaryToAggregator(h.metrics, h.exit, addr, "ri-rizar-oreruru", &h.log.logger, env);
  });
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(h.metrics.Send(sampleOf(i, 2)));
  // One sample at least leaves per tick: all three without a close.
  EXPECT_EQ((*sink)->WaitDatagrams(3).size(), 3u);
  h.metrics.Close();
  EXPECT_EQ(h.exit.Receive(), 1);
  task.Join();
  EXPECT_EQ((*sink)->Datagrams().size(), 3u);
}

TEST(PacketSenderLoop, StatisticsEveryPeriodAndFlushAtClose) {
  RecordingClient c;
  Harness h;
  auto task = StartTask("sender", [&] {
    SendBinaryToAggregatorPacket(h.metrics, &h.log.logger, c, "", h.env());
  });
  h.clock.Advance(100ms);
  ASSERT_TRUE(h.metrics.Send(sampleOf(1, 3)));
  ASSERT_TRUE(h.metrics.Send(sampleOf(2, 3, kSecond - 5)));
  h.sync();
  ASSERT_TRUE(h.stats.Send(h.clock.Now()));
  h.sync();
  h.metrics.Close();  // the held sample still goes, before the exiting line
  task.Join();
  auto lines = h.log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "sendBinaryToAggregatorPacket(rec): cntMetrics=3  cntBytes=61  cntWrites=1  "
                      "cntWriteErrors=0 (last error: <nil>)");
  EXPECT_EQ(lines[1], "sendBinaryToAggregatorPacket(rec) (exiting): cntMetrics=3  cntBytes=61  "
                      "cntWrites=1  cntWriteErrors=0 (last error: <nil>)");
  EXPECT_EQ(samplesWritten(c), (std::set<std::string>{"s1", "s2"}));
}

TEST(StreamSender, FramesBackToBack) {
  RecordingClient c(/*packet=*/false);
  Harness h;
  auto task = StartTask("sender", [&] {
    SendBinaryToAggregatorStream(h.metrics, &h.log.logger, c, "x", h.env());
  });
  ASSERT_TRUE(h.metrics.Send(sampleOf(1, 400)));
  h.metrics.Close();
  task.Join();
  size_t points = 0;
  for (const auto& w : c.Writes()) {
    EXPECT_LE(w.size(), kStreamFrameCapacity);
    auto m = testlib::aggrsink::DecodeBinary(w, kStreamFrameCapacity);
    ASSERT_TRUE(m) << m.error().text();
    points += m->size();
  }
  EXPECT_EQ(points, 401u);
  EXPECT_LT(c.Writes().size(), 5u);
  auto lines = h.log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("sendBinaryToAggregatorStream(rec) (exiting): cntMetrics=401  ", 0), 0u);
}

}  // namespace
}  // namespace core::aggregator
