// sender_text_test.cc: how the text sender cuts lines into datagrams and
// counts, and the whole sender against the UDP sink.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>

#include "core/aggregator/recording_client.h"
#include "core/aggregator/sender.h"
#include "core/panic.h"
#include "core/task.h"
#include "gritwise/gritwise.h"
#include "testlib/aggrsink/logger_capture.h"
#include "testlib/aggrsink/sink.h"

namespace core::aggregator {
namespace {

using core::telemetry::NewSample;

// n points whose lines ("NAME 1 g") are each `line_len` bytes.
Sample linesOf(size_t n, size_t line_len) {
  auto s = NewSample(0, core::ts::Ts(1));
  for (size_t i = 0; i < n; ++i) {
    std::string name = std::to_string(100 + i);
    name += std::string(line_len - 4 - name.size(), 'n');
    s.Add(name, 1, 'g');
  }
  return s;
}

TEST(TextSender, Cutting) {
  struct Case {
    const char* name;
    size_t points, line_len;
    std::vector<size_t> sizes;  // datagram sizes
    std::vector<bool> newline;  // ends in a newline
  } cases[] = {
      {"one point: one line and a newline", 1, 8, {9}, {true}},
      {"101-byte lines: five per datagram", 12, 101, {509, 509, 204}, {false, false, true}},
      {"the last line reaches 508: nothing more", 5, 101, {509}, {false}},
      {"a 600-byte line goes alone", 1, 600, {600}, {false}},
      {"507 bytes are not cut", 1, 507, {508}, {true}},
  };
  for (const auto& c : cases) {
    RecordingClient client;
    TextSender ts(client, "");
    ts.Send(linesOf(c.points, c.line_len));
    auto w = client.Writes();
    ASSERT_EQ(w.size(), c.sizes.size()) << c.name;
    size_t bytes = 0;
    for (size_t i = 0; i < w.size(); ++i) {
      EXPECT_EQ(w[i].size(), c.sizes[i]) << c.name << " #" << i;
      EXPECT_EQ(w[i].back() == '\n', c.newline[i]) << c.name << " #" << i;
      bytes += w[i].size();
      auto d = testlib::aggrsink::DecodeText(w[i]);
      EXPECT_TRUE(d) << c.name << ": " << d.error().text();
    }
    EXPECT_EQ(ts.stats().Metrics(), static_cast<int64_t>(c.points)) << c.name;
    EXPECT_EQ(ts.stats().Writes(), static_cast<int64_t>(w.size())) << c.name;
    EXPECT_EQ(ts.stats().Bytes(), static_cast<int64_t>(bytes)) << c.name;
  }
}

TEST(TextSender, CounterAndEmptySample) {
  RecordingClient client;
  TextSender ts(client, CounterName("ri-rizar-oreruru"));
  ts.Send(NewSample(42, core::ts::Ts(1)));
  EXPECT_TRUE(client.Writes().empty());  // no points: no counter, no write
  auto s = NewSample(42, core::ts::Ts(1));
  s.Add("a", 2.5, 'g');
  ts.Send(s);
  auto w = client.Writes();
  ASSERT_EQ(w.size(), 1u);
  auto m = testlib::aggrsink::DecodeText(w[0]);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->size(), 2u);
  std::sort(m->begin(), m->end(), [](auto& a, auto& b) { return a.name < b.name; });
  EXPECT_EQ((*m)[0], (testlib::aggrsink::Metric{42, 0, "a", 2.5, 'g'}));
  EXPECT_EQ((*m)[1], (testlib::aggrsink::Metric{42, 0, "agents.ri_rizar_oreruru.metrics_sent.count", 1, 'c'}));
}

// A name may carry bytes that the line format cannot (role names keep their
// blanks in their query metrics): they must not cost the datagram's other
// points, nor split one line into two.
TEST(TextSender, NamesThatWouldSplitTheLine) {
  struct Case {
    const char* name;
    const char* sent;
  } cases[] = {
      {"host.users.app user.tput", "host.users.app_user.tput"},
      {"host.users.r x 99 g.time_us", "host.users.r_x_99_g.time_us"},
      {"host.users.r\npgsql.injected 42 g.tput", "host.users.r_pgsql.injected_42_g.tput"},
      {"host.users.tab\there\r.tput", "host.users.tab_here_.tput"},
      {"host.users.del\x7f.tput", "host.users.del_.tput"},
      {"host.users.r\xc3\xb6le.tput", "host.users.r\xc3\xb6le.tput"},  // not ASCII, but no separator
  };
  for (const auto& c : cases) {
    RecordingClient client;
    TextSender ts(client, "");
    auto s = NewSample(42, core::ts::Ts(1));
    s.Add("pgsql.status.xact_commit", 7, 'd');
    s.Add(c.name, 3, 'c');
    s.Add("pgsql.status.xact_rollback", 1, 'd');
    ts.Send(s);
    auto w = client.Writes();
    ASSERT_EQ(w.size(), 1u) << c.name;
    auto m = testlib::aggrsink::DecodeText(w[0]);
    ASSERT_TRUE(m) << c.name << ": " << m.error().text();
    ASSERT_EQ(m->size(), 3u) << c.name;
    std::sort(m->begin(), m->end(), [](auto& a, auto& b) { return a.name < b.name; });
    EXPECT_EQ((*m)[0], (testlib::aggrsink::Metric{42, 0, c.sent, 3, 'c'})) << c.name;
    EXPECT_EQ((*m)[1].name, "pgsql.status.xact_commit") << c.name;
    EXPECT_EQ((*m)[2].name, "pgsql.status.xact_rollback") << c.name;
  }
}

TEST(TextSender, FailedAndShortWrites) {
  RecordingClient client;
  TextSender ts(client, "");
  client.FailNext(1);
  ts.Send(linesOf(1, 8));
  EXPECT_EQ(ts.stats().WriteErrors(), 1);
  EXPECT_EQ(ts.stats().LastError()->text(), "write failed");
  client.ShortBy(1);
  ts.Send(linesOf(1, 8));
  EXPECT_EQ(ts.stats().WriteErrors(), 2);
  EXPECT_EQ(ts.stats().LastError()->text(),
            "error sending packet (9 bytes) to aggregator: sent 8 bytes");
  EXPECT_EQ(ts.stats().Writes(), 2);
  EXPECT_EQ(client.Resets(), 0);  // the text sender never resets
}

// The lines held before a long one share its datagram while the whole
// fits the largest UDP payload over IPv4 (65,507 bytes) and go in one of
// their own from 65,508 on, the bytes the same either way. A sample's points
// come in no set order: the long line's name is varied until it comes last.
TEST(TextSender, HeldLinesLeaveALongLineAtTheLargestDatagram) {
  struct Case {
    size_t held;      // 101-byte lines before the long one (102 with newline)
    size_t long_len;  // the long line, without newline
    std::vector<size_t> sizes;
  } cases[] = {
      {4, 65'507 - 4 * 102, {65'507}},
      {4, 65'508 - 4 * 102, {4 * 102, 65'508 - 4 * 102}},
      {1, 65'507 - 102, {65'507}},
      {1, 65'508 - 102, {102, 65'508 - 102}},
  };
  for (const auto& c : cases) {
    std::optional<Sample> s;
    for (int v = 0; v < 26 * 26 && !s; ++v) {
      auto t = NewSample(0, core::ts::Ts(1));
      std::string long_name = std::string{'L', char('a' + v / 26), char('a' + v % 26)};
      long_name += std::string(c.long_len - 4 - long_name.size(), 'x');
      t.Add(long_name, 1, 'g');
      for (size_t i = 0; i < c.held; ++i) t.Add(std::to_string(100 + i) + std::string(101 - 4 - 3, 'n'), 1, 'g');
      if (t.GetObservations().back().Name == long_name) s = std::move(t);
    }
    ASSERT_TRUE(s) << "no name puts the long line last";
    std::string want;
    for (const auto& o : s->GetObservations()) want += o.Name + " 1 g\n";
    want.pop_back();  // the long line reaches 508 bytes: no newline
    RecordingClient client;
    TextSender ts(client, "");
    ts.Send(*s);
    auto w = client.Writes();
    std::vector<size_t> sizes;
    std::string got;
    for (const auto& d : w) {
      sizes.push_back(d.size());
      got += d;
    }
    EXPECT_EQ(sizes, c.sizes) << c.held << " + " << c.long_len;
    EXPECT_TRUE(got == want) << c.held << " + " << c.long_len << ": the bytes differ";
    EXPECT_EQ(ts.stats().Metrics(), static_cast<int64_t>(c.held + 1));
    EXPECT_EQ(ts.stats().Writes(), static_cast<int64_t>(w.size()));
  }
}

// A line too long for any datagram (a 70,000-byte name: query tags come
// from the application's own comments) is refused by the kernel with
// EMSGSIZE. It must cost only itself: the short lines buffered before it
// go out in a datagram of their own.
TEST(TextSender, LineTooLongForAnyDatagramCostsOnlyItself) {
  auto sink = testlib::aggrsink::UdpSink::Listen(testlib::aggrsink::Protocol::kText);
  ASSERT_TRUE(sink);
  auto client = NewClient("udp", (*sink)->Addr());
  ASSERT_TRUE(client) << client.error().text();
  TextSender ts(**client, "");
  auto s = NewSample(0, core::ts::Ts(1));
  constexpr size_t kShort = 40;
  for (size_t i = 0; i < kShort; ++i) s.Add("pgsql.p" + std::to_string(i), 1, 'g');
  // Three of them, so that one at least follows buffered lines whatever
  // the order of the points.
  constexpr size_t kGiants = 3;
  for (size_t i = 0; i < kGiants; ++i) {
    s.Add("host.queries.tagged.trace" + std::to_string(i) + "." + std::string(70'000, 'x'), 1, 'd');
  }
  ts.Send(s);
  ASSERT_EQ(ts.stats().WriteErrors(), static_cast<int64_t>(kGiants));
  EXPECT_EQ(ts.stats().LastError()->code(), "EMSGSIZE");
  EXPECT_EQ(ts.stats().Metrics(), static_cast<int64_t>(kShort + kGiants));
  // The short lines took the datagrams around the giant ones.
  const size_t delivered = static_cast<size_t>(ts.stats().Writes()) - kGiants;
  auto got = (*sink)->WaitDatagrams(delivered);
  ASSERT_EQ(got.size(), delivered);
  EXPECT_TRUE((*sink)->Errors().empty());
  std::set<std::string> names;
  for (const auto& m : (*sink)->Metrics()) names.insert(m.name);
  EXPECT_EQ(names.size(), kShort);
}

struct Harness {
  Chan<Sample> metrics{0};  // hand-off: a Send returns once the sender took it
  Chan<WallTime> stats{0};
  Chan<int> exit{1};
  testlib::aggrsink::LoggerCapture log;
  SenderEnv env() { return SenderEnv{.clock = nullptr, .pacing_ticks = std::nullopt, .stats_ticks = stats}; }
  // Returns once the sender has handled everything sent before, on any
  // queue: a hand-off completes only while the sender waits with every
  // queue empty, and an empty sample changes nothing.
  void sync() {
    ASSERT_TRUE(metrics.Send(core::telemetry::NewSample(0, core::ts::Ts(1))));
    ASSERT_TRUE(metrics.Send(core::telemetry::NewSample(0, core::ts::Ts(1))));
  }
};

TEST(TextSenderLoop, ToTheSinkWithStatisticsAndExit) {
  auto sink = testlib::aggrsink::UdpSink::Listen(testlib::aggrsink::Protocol::kText);
  ASSERT_TRUE(sink);
  Harness h;
  std::string addr = (*sink)->Addr();
  auto task = StartTask("sender", [&] {
    SendToAggregator(h.metrics, h.exit, addr, "ri-rizar-oreruru", &h.log.logger, h.env());
  });
  auto s = NewSample(42, core::ts::Ts(1));
  s.Add("pgsql.status.xact_commit", 1234, 'd');
  s.Add("pgsql.x_us", 1500, 't');
  s.Add("pgsql.g", 2.5, 'g');
  ASSERT_TRUE(h.metrics.Send(s));
  h.sync();
  ASSERT_TRUE(h.stats.Send(WallTime{}));
  h.sync();
  h.metrics.Close();
  EXPECT_EQ(h.exit.Receive(), 1);
  task.Join();
  EXPECT_FALSE(h.exit.TryReceive());

  auto got = (*sink)->WaitDatagrams(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE((*sink)->Errors().empty());
  EXPECT_EQ(got[0].bytes.size(), 124u);
  auto lines = h.log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "SendToAggregator(" + addr +
                          "): cntMetrics=4  cntBytes=124  cntWrites=1  cntWriteErrors=0 (last error: <nil>)");
  EXPECT_EQ(lines[1], "SendToAggregator(" + addr +
                          ") (exiting): cntMetrics=0  cntBytes=0  cntWrites=0  cntWriteErrors=0 "
                          "(last error: <nil>)");
  auto m = (*sink)->Metrics();
  std::sort(m.begin(), m.end(), [](auto& a, auto& b) { return a.name < b.name; });
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0].name, "agents.ri_rizar_oreruru.metrics_sent.count");
  EXPECT_EQ(m[0].value, 3);
  EXPECT_EQ(m[1], (testlib::aggrsink::Metric{42, 0, "pgsql.g", 2.5, 'g'}));
  EXPECT_EQ(m[2], (testlib::aggrsink::Metric{42, 0, "pgsql.status.xact_commit", 1234, 'd'}));
  EXPECT_EQ(m[3], (testlib::aggrsink::Metric{42, 0, "pgsql.x_us", 1.5, 't'}));
}

// Guards the stall at shut-down: a sender that panicked left its exit value
// in the one-slot queue, so the restarted sender blocked on its own and
// shut-down could read the stale value before the last flush. Only the
// sender that ends because the queue closed sends the value.
TEST(TextSenderLoop, PanicSendsNoExitValue) {
  auto sink = testlib::aggrsink::UdpSink::Listen(testlib::aggrsink::Protocol::kText);
  ASSERT_TRUE(sink);
  Harness h;
  std::string addr = (*sink)->Addr();
  int64_t panics = -1;
  auto task = StartTask("sender", [&] {
    panics = gritwise::Run([&] { SendToAggregator(h.metrics, h.exit, addr, "", &h.log.logger, h.env()); });
  });
  auto bad = NewSample(0, core::ts::Ts(1));
  bad.Add("a", 1, 'x');
  ASSERT_TRUE(h.metrics.Send(bad));
  auto good = NewSample(0, core::ts::Ts(1));
  good.Add("b", 1, 'g');
  ASSERT_TRUE(h.metrics.Send(good));  // taken by the restarted sender
  h.metrics.Close();
  task.Join();
  EXPECT_EQ(panics, 1);
  EXPECT_EQ(h.exit.TryReceive(), 1);
  EXPECT_FALSE(h.exit.TryReceive());
  auto got = (*sink)->WaitDatagrams(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].bytes, "b 1 g\n");
}

TEST(TextSenderLoop, StreamClientRefused) {
  // A stream address cannot be reached through NewClient here; the text
  // sender's own check is for a client made otherwise.
  RecordingClient stream(/*packet=*/false);
  EXPECT_FALSE(stream.IsPacketOriented());
  try {
    SendToAggregator(Chan<Sample>(1), std::nullopt, "/tmp/x.sock", "", nullptr);
    FAIL() << "no panic";
  } catch (const PanicError& e) {
    EXPECT_STREQ(e.what(), "unable to create client");
  }
}

TEST(TextSenderLoopDeath, NoClientWithLoggerEndsTheProcess) {
  EXPECT_EXIT(
      {
        logging::StdLogger logger(logging::StderrSink(), 0);
        SendToAggregator(Chan<Sample>(1), std::nullopt, "/tmp/x.sock", "", &logger);
      },
      testing::ExitedWithCode(1),
      "unable to create client for /tmp/x.sock : socket type not supported by OS");
}

}  // namespace
}  // namespace core::aggregator
