// Query-sample intake with a stand-in sniffer on the other end of the pipe:
// samples arrive intact, settings go out, the sniffer may come and go, a new
// one takes over, a full queue drops and counts, and shut-down is prompt.
#include "agents/metricagent/sniffer/sniffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "agents/common/ipc/ipc_harness.h"
#include "core/latch.h"
#include "core/task.h"
#include "recstream/hexbytes.h"
#include "recstream/reader.h"
#include "recstream/writer.h"
#include "testlib/run/run.h"

namespace agents::metricagent::sniffer {
namespace {

using namespace std::chrono_literals;
using common::ipc::MetricAgentData;
using common::ipc::MetricAgentDataType;
using ipc_testing::Dir;
using ipc_testing::WaitUntil;
using ipc_testing::LogCapture;

// The sniffer agent's side, as the link's records describe it.
class TestSniffer {
 public:
  explicit TestSniffer(const std::string& path)
      : conn_(ipc_testing::Dial(path)),
        writer_([this](const char* p, size_t n) { return conn_->Write(p, n); }, numbers_),
        reader_(*conn_) {}
  bool connected() const { return conn_ != nullptr; }
  core::Status Send(const api_client::QuerySample& s) { return writer_.Write(s); }
  core::Status Receive(MetricAgentData& d) { return reader_.Read(d); }
  core::NetConn& conn() { return *conn_; }
  void Close() { (void)conn_->Close(); }

 private:
  std::unique_ptr<npipe::PipeConn> conn_;
  recstream::TypeNumbers numbers_;
  recstream::Writer writer_;
  recstream::Reader reader_;
};

api_client::QuerySample sample(uint64_t query) {
  api_client::QuerySample s;
  s.Query = query;
  s.Database = "shop";
  s.User = "app";
  s.Origin = "127.0.0.1:5000";
  s.Host = 42;
  s.Ts = 1700000000;
  s.Latency = 0.5;
  s.Text = api_client::Bytes("select * from t where id = $1");
  s.Plan = "{}";
  s.FailedRules = std::vector<api_client::RuleResult>{{"r", "m"}};
  return s;
}

class SnifferTest : public ::testing::Test {
 protected:
  SnifferConfig config() {
    SnifferConfig c;
    c.run_dir = dir_.Path("run");
    c.program = "ri-rizar-oreruru";
    c.host_id = 42;
    c.checkins = &table_;
    return c;
  }
  // Starts the link with the settings sender and the collector, as the agent
  // core does.
  void start(size_t queue_capacity = 256, CollectOptions opts = {}) {
    samples_ = SampleQueue(queue_capacity);
    opts.checkins = &table_;
    auto ends = ConnectToSniffer(config(), {common::ipc::GetMetricAgentDataSenderFunc(info_),
                                            CollectorWorker(samples_, opts)});
    ASSERT_TRUE(ends.ok()) << ends.error().text();
    closer_.Store(*ends);
    ends_ = *ends;
  }
  void TearDown() override {
    (void)closer_.Close();
    samples_.Close();
  }
  QuerySamplePtr next() {
    QuerySamplePtr s;
    EXPECT_EQ(samples_.ReceiveFor(10s, &s), core::RecvStatus::kOk);
    return s;
  }
  std::string path() { return SocketPath(config()); }
  // Runs the peer tool on our socket with `args`, without a shell: the build
  // folder's path may hold blanks. Its exit status.
  int runPeer(const std::string& tool, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {tool, "--socket", path()};
    argv.insert(argv.end(), args.begin(), args.end());
    return testlib::Run(argv).status;
  }

  Dir dir_;
  LogCapture log_;
  checkin::Table table_;
  core::Chan<MetricAgentData> info_{512};
  SampleQueue samples_{256};
  CtsCloser closer_;
  common::ipc::LinkEnds ends_;
};

TEST(SnifferPath, FolderNamedByProgramAndHost) {
  SnifferConfig c;
  c.program = "ri-rizar-oreruru";
  c.host_id = 42;
  struct Case {
    std::string run_dir, want;
  } cases[] = {
      {"/var/run/agents", "/var/run/agents/ri-rizar-oreruru_42/ipc"},
      {"/var/run/agents/", "/var/run/agents/ri-rizar-oreruru_42/ipc"},
      {"/var//run/./x/../agents", "/var/run/agents/ri-rizar-oreruru_42/ipc"},
      {"run", "run/ri-rizar-oreruru_42/ipc"},
  };
  for (const auto& k : cases) {
    c.run_dir = k.run_dir;
    EXPECT_EQ(SocketPath(c), k.want) << k.run_dir;
  }
}

TEST_F(SnifferTest, RoundTrip) {
  start();
  EXPECT_EQ(path(), dir_.Path("run/ri-rizar-oreruru_42/ipc"));
  TestSniffer peer(path());
  ASSERT_TRUE(peer.connected());
  auto a = sample(1);
  api_client::QuerySample b;  // nearly empty: absent fields stay empty
  b.Query = 2;
  ASSERT_TRUE(peer.Send(a).ok());
  ASSERT_TRUE(peer.Send(b).ok());
  auto got = next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Query, 1u);
  EXPECT_EQ(got->Database, "shop");
  EXPECT_EQ(got->Origin, "127.0.0.1:5000");
  EXPECT_EQ(got->Ts, 1700000000u);
  EXPECT_EQ(got->Latency, 0.5);
  EXPECT_EQ(got->Text, a.Text);
  EXPECT_EQ(got->Plan, core::Json("{}"));
  ASSERT_TRUE(got->FailedRules.has_value());
  EXPECT_EQ((*got->FailedRules)[0].Message, "m");
  auto empty = next();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Query, 2u);
  EXPECT_TRUE(empty->Text.empty());
  EXPECT_TRUE(empty->Plan.is_null());
  EXPECT_FALSE(empty->FailedRules.has_value());
  EXPECT_FALSE(empty->ExplainError.has_value());

  // Settings go the other way.
  ASSERT_TRUE(info_.TrySend(MetricAgentData{MetricAgentDataType::kSetting,
                                            "log_min_duration_statement", "250"}));
  MetricAgentData d;
  ASSERT_TRUE(peer.Receive(d).ok());
  EXPECT_EQ(d.Type, MetricAgentDataType::kSetting);
  EXPECT_EQ(d.Name, "log_min_duration_statement");
  EXPECT_EQ(d.Value, "250");
  EXPECT_EQ(table_.Status("collectQuerySamples"), "OK");
  EXPECT_EQ(table_.Status("connectToSniffer"), "OK");
}

// The sniffer goes away and comes back: one warning per disconnect, the
// collector's check-in ends and starts again, and the settings of the new
// connection start with their type's definition again.
TEST_F(SnifferTest, Reconnection) {
  start();
  const std::string definition = recstream::testing::HexBytes(
      "38 7F 03 01 01 0F \"MetricAgentData\" 01 FF 80 00"
      " 01 03 01 04 \"Type\" 01 06 00 01 04 \"Name\" 01 0C 00 01 05 \"Value\" 01 0C 00 00 00");
  for (int round = 1; round <= 3; ++round) {
    TestSniffer peer(path());
    ASSERT_TRUE(peer.connected());
    ASSERT_TRUE(peer.Send(sample(round)).ok());
    auto got = next();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Query, static_cast<uint64_t>(round));
    ASSERT_TRUE(info_.TrySend(MetricAgentData{MetricAgentDataType::kSetting, "x", "1"}));
    EXPECT_EQ(recstream::testing::Hex(ipc_testing::ReadN(peer.conn(), definition.size())),
              recstream::testing::Hex(definition))
        << "round " << round;
    // The value, all of it: a peer that closes with bytes unread resets the
    // connection instead of ending it.
    EXPECT_EQ(recstream::testing::Hex(ipc_testing::ReadN(peer.conn(), 12)),
              "0B FF 80 01 01 01 01 78 01 01 31 00");
    peer.Close();
    ASSERT_TRUE(WaitUntil([&] { return log_.Grep("error reading sample: EOF").size() == size_t(round); }));
    ASSERT_TRUE(WaitUntil([&] { return table_.Status("collectQuerySamples") == "Exited"; }))
        << table_.Status("collectQuerySamples");
  }
}

// A second sniffer connecting while the first is served takes over.
TEST_F(SnifferTest, SecondClientTakesOver) {
  start();
  TestSniffer first(path());
  ASSERT_TRUE(first.Send(sample(1)).ok());
  ASSERT_TRUE(next());
  TestSniffer second(path());
  ASSERT_TRUE(second.connected());
  char b;
  auto r = first.conn().Read(&b, 1);
  EXPECT_FALSE(r.ok()) << "the first sniffer's connection is closed";
  ASSERT_TRUE(second.Send(sample(2)).ok());
  auto got = next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Query, 2u);
  EXPECT_EQ(log_.Grep("error reading sample:").size(), 1u);
}

// A sniffer that never reads what it is sent: the settings writer stalls on
// the full pipe, but samples still come in, the next sniffer takes over, and
// shut-down does not wait on the stalled write.
TEST_F(SnifferTest, PeerThatNeverReads) {
  start();
  TestSniffer deaf(path());
  ASSERT_TRUE(deaf.connected());
  const std::string big(4096, 'v');
  std::atomic<bool> stop{false};
  // Fills the pipe: the queue stays full while the writer is stuck.
  core::Task feeder = core::StartTask("feeder", [&] {
    while (!stop.load()) {
      if (!info_.TrySend(MetricAgentData{MetricAgentDataType::kSetting, "s", big})) {
        std::this_thread::sleep_for(1ms);
      }
    }
  });
  ASSERT_TRUE(WaitUntil([&] { return info_.Len() == info_.Cap(); })) << "the writer never stalled";
  ASSERT_TRUE(deaf.Send(sample(1)).ok());
  auto got = next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Query, 1u);

  TestSniffer next_peer(path());
  ASSERT_TRUE(next_peer.connected());
  ASSERT_TRUE(next_peer.Send(sample(2)).ok());
  got = next();
  ASSERT_TRUE(got) << "the stalled writer held the next sniffer";
  EXPECT_EQ(got->Query, 2u);

  stop.store(true);
  feeder.Join();
  core::Latch closed;
  core::Task t = core::StartTask("closer", [&] {
    (void)closer_.Close();
    closed.Set();
  });
  EXPECT_TRUE(closed.WaitFor(10s)) << "shut-down waits on a stalled write";
  t.Join();
}

// Shut-down with no sniffer connected ends the link within a second.
TEST_F(SnifferTest, ShutdownWithNoClient) {
  start();
  core::Latch closed;
  core::Task t = core::StartTask("closer", [&] {
    (void)closer_.Close();
    closed.Set();
  });
  EXPECT_TRUE(closed.WaitFor(1s));
  t.Join();
  EXPECT_TRUE(ends_.exit_completed->IsSet());
  EXPECT_TRUE(WaitUntil([&] { return table_.Status("connectToSniffer") == "ExitedOK"; }));
}

// A full queue drops samples: one warning at the first drop, then one line
// with the number dropped at the next successful hand-off.
TEST_F(SnifferTest, DropAccounting) {
  CollectOptions o;
  // The consumer catches up just before the fifth sample: the hook runs on
  // the collector's task before each hand-off, so this is exact.
  SampleQueue* q = &samples_;
  o.hook = [q](api_client::QuerySample* s) {
    if (s->Query == 5) (void)q->TryReceive();
  };
  start(/*queue_capacity=*/1, o);
  TestSniffer peer(path());
  for (uint64_t i = 1; i <= 5; ++i) ASSERT_TRUE(peer.Send(sample(i)).ok());
  // The test takes nothing from the queue before the fifth sample is queued.
  ASSERT_TRUE(WaitUntil([&] { return !log_.Grep("after discarding").empty(); }));
  auto got = next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Query, 5u) << "1 was taken by the consumer, 2 to 4 dropped";
  EXPECT_EQ(log_.Grep("collectQuerySamples: cannot queue sample").size(), 1u);
  auto done = log_.Grep("collectQuerySamples: queued sample successfully after discarding");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_TRUE(done[0].ends_with("after discarding 3")) << done[0];
  EXPECT_EQ(table_.Status("collectQuerySamples"), "OK");
}

// With sampling switched off every sample is read and dropped: no hook, no
// queue, no log line, and the check-in stays OK.
TEST_F(SnifferTest, SamplingSwitch) {
  std::atomic<bool> drop = true;
  std::atomic<int> hooked = 0;
  CollectOptions o;
  o.drop_samples = [&] { return drop.load(); };
  o.hook = [&](api_client::QuerySample* s) {
    ++hooked;
    s->ApplicationName = "hooked";
  };
  start(256, o);
  TestSniffer peer(path());
  for (uint64_t i = 1; i <= 3; ++i) ASSERT_TRUE(peer.Send(sample(i)).ok());
  ASSERT_TRUE(WaitUntil([&] { return table_.Status("collectQuerySamples") == "OK"; }));
  drop = false;  // samples 1-3 may still be in flight; 4 is sent after the switch
  ASSERT_TRUE(peer.Send(sample(4)).ok());
  QuerySamplePtr got;
  do {
    got = next();
    ASSERT_TRUE(got);
  } while (got->Query != 4);
  EXPECT_EQ(got->ApplicationName, "hooked") << "the hook may change a sample in place";
  EXPECT_GE(hooked.load(), 1);
  EXPECT_TRUE(log_.Grep("cannot queue").empty());
}

// The stand-in sniffer program against the link: its samples arrive, and it
// prints the setting the agent sends.
TEST_F(SnifferTest, SnifferPeerTool) {
  std::string tool = std::string(RR_TOOL_DIR) + "/snifferpeer";
  if (!std::filesystem::exists(tool)) GTEST_SKIP() << "snifferpeer is not built";
  start();
  ASSERT_TRUE(info_.TrySend(MetricAgentData{MetricAgentDataType::kSetting,
                                            "log_min_duration_statement", "250"}));
  // The tool runs without a shell, as the build folder's path may hold blanks.
  testlib::RunResult rr = testlib::Run(
      {tool, "--socket", path(), "--samples", "2", "--text", "select 2", "--settings", "1"});
  EXPECT_EQ(rr.status, 0);
  EXPECT_EQ(rr.out, "setting log_min_duration_statement=250\n");
  for (uint64_t q : {1u, 2u}) {
    auto got = next();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Query, q);
    EXPECT_EQ(got->Text, api_client::Bytes("select 2"));
  }
}

// The peer's samples carry the user, database and origin it was given, so an
// end-to-end check can send placeholders for a live session's origin; without
// them the fields stay empty rather than taking a made-up value.
TEST_F(SnifferTest, SnifferPeerToolIdentity) {
  std::string tool = std::string(RR_TOOL_DIR) + "/snifferpeer";
  if (!std::filesystem::exists(tool)) GTEST_SKIP() << "snifferpeer is not built";
  start();
  struct Case {
    std::vector<std::string> args;
    std::string user, db, origin;
  } cases[] = {
      {{"--user", "unknown_user", "--db", "unknown_database", "--origin", "[2001:db8::1]:5433"},
       "unknown_user", "unknown_database", "[2001:db8::1]:5433"},
      {{}, "", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(runPeer(tool, c.args), 0) << testing::PrintToString(c.args);
    auto got = next();
    ASSERT_TRUE(got) << testing::PrintToString(c.args);
    EXPECT_EQ(got->User, c.user);
    EXPECT_EQ(got->Database, c.db);
    EXPECT_EQ(got->Origin, c.origin);
  }
}

// The peer can mark samples cut short and number them from a given id, so an
// end-to-end check can send a truncated sample, or a fresh query id per run
// (ids already seen are remembered by the agent's sample hand-off).
TEST_F(SnifferTest, SnifferPeerToolTruncatedAndQueryId) {
  std::string tool = std::string(RR_TOOL_DIR) + "/snifferpeer";
  if (!std::filesystem::exists(tool)) GTEST_SKIP() << "snifferpeer is not built";
  start();
  struct Case {
    std::vector<std::string> args;
    uint64_t first;
    bool truncated;
  } cases[] = {
      {{"--samples", "2", "--query", "500", "--truncated"}, 500, true},
      {{"--samples", "2"}, 1, false},
  };
  for (const auto& c : cases) {
    const std::string shown = testing::PrintToString(c.args);
    EXPECT_EQ(runPeer(tool, c.args), 0) << shown;
    for (uint64_t q : {c.first, c.first + 1}) {
      auto got = next();
      ASSERT_TRUE(got) << shown;
      EXPECT_EQ(got->Query, q) << shown;
      EXPECT_EQ(got->Truncated, c.truncated) << shown;
    }
  }
  // A query id of 0 means "no query" to the agent: refused as a usage error.
  // So is a first id whose run of samples would pass the largest id.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"--query", "0"}, {"--query", "9223372036854775807", "--samples", "2"}}) {
    args.insert(args.begin(), {tool, "--socket", path()});
    testlib::RunResult bad = testlib::Run(args, /*with_stderr=*/true);
    EXPECT_EQ(bad.status, 2) << testing::PrintToString(args) << bad.out;
  }
}

// Off-host mode stores nothing: Close returns at once.
TEST(CtsCloser, NothingStored) {
  CtsCloser c;
  EXPECT_TRUE(c.Close().ok());
}

// A link stored after the shut-down closed the closer (a stop while the
// start-up was still making it) is ended as it is stored, and Store returns
// once it has: the shut-down hook has already run and will not end it.
// Guards: such a link ran on until the process ended, its socket file left
// in the run folder.
TEST(CtsCloser, LinkStoredAfterCloseIsEndedAtOnce) {
  CtsCloser c;
  EXPECT_TRUE(c.Close().ok());
  common::ipc::LinkEnds ends{std::make_shared<core::Latch>(), std::make_shared<core::Latch>()};
  // The link's side: it ends when asked to.
  core::Task link = core::StartTask("link", [ends] {
    ends.exit_request->Wait();
    ends.exit_completed->Set();
  });
  core::Task store = core::StartTask("store", [&c, ends] { c.Store(ends); });
  const bool asked = ends.exit_request->WaitFor(std::chrono::seconds(30));
  EXPECT_TRUE(asked) << "the link was stored and left running";
  if (!asked) ends.exit_request->Set();  // lets both tasks end
  store.Join();
  link.Join();
  EXPECT_TRUE(ends.exit_completed->IsSet());
}

}  // namespace
}  // namespace agents::metricagent::sniffer
