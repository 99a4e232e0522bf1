// enhanced_test.cc: the enhanced-monitoring reader on a fake clock with a
// scripted log getter (and once through the loopback CloudWatch Logs):
// report metrics, schedule and re-poll, report age, payload errors and the
// back-off of failure lines.
#include <gtest/gtest.h>

#include <deque>

#include "core/task.h"
#include "harness.h"

namespace agents::metricagent::cloudwatch {
namespace {

using namespace testing;

constexpr int64_t kT0 = 1'700'000'000;
core::WallTime at(int64_t s) { return core::WallTime(std::chrono::seconds(s)); }

// Answers from a script (the last one repeats); records the requests.
class ScriptedLogs : public cwLogsGetter {
 public:
  core::Result<core::Json> GetLogEvents(const core::Json& request) override {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(request);
    if (on_call) on_call();
    if (script_.empty()) return core::Json{{"events", core::Json::array()}};
    auto a = script_.front().first;
    if (!script_.front().second) script_.pop_front();
    return a;
  }
  // With repeat, the answer stays for every later call.
  void Push(core::Result<core::Json> a, bool repeat = false) {
    std::lock_guard<std::mutex> lock(mu_);
    script_.emplace_back(std::move(a), repeat);
  }
  std::function<void()> on_call;  // runs on the reader's task, before answering
  std::vector<core::Json> Requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  std::mutex mu_;
  std::deque<std::pair<core::Result<core::Json>, bool>> script_;
  std::vector<core::Json> requests_;
};

core::Json event(int64_t ts_ms, const std::string& message) {
  return core::Json{{"events", core::Json::array({{{"timestamp", ts_ms}, {"message", message}}})}};
}

class EnhancedTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetForTest(); }
  void TearDown() override {
    ticks_.Close();
    task_.Join();
  }
  void start(int64_t interval) {
    SetEnhancedSettings({"db-ABC", interval});
    Options o;
    o.clock = &clock_;
    task_ = core::StartTask("enhanced", [this, o] { getEnhancedMetrics(logs_, pool_, ticks_, o); });
  }
  // One tick at the clock's current second, taken and handled.
  void tick() {
    size_t before = logs_->Requests().size();
    (void)before;
    ASSERT_TRUE(ticks_.Send(clock_.Now()));
    ASSERT_TRUE(WaitUntil([&] { return ticks_.Len() == 0; }));
    // The tick is taken; its request (if any) is made before the next one is.
  }
  size_t requests() { return logs_->Requests().size(); }

  core::FakeClock clock_{at(kT0)};
  std::shared_ptr<ScriptedLogs> logs_ = std::make_shared<ScriptedLogs>();
  std::shared_ptr<metricpool::Pool> pool_ =
      metricpool::New({.HostID = 1, .MetricTimeout = kPoolTimeout, .Now = [this] { return clock_.Now(); }});
  Ticks ticks_{1};
  core::Task task_;
};

TEST(EnhancedReportMetrics, Sections) {
  auto report = core::Json::parse(R"({
    "instanceID": "db-ABC", "timestamp": "2023-11-14T22:13:20Z", "uptime": "1 day",
    "fileSys": [{"name": "rdsfilesys", "used": 10, "usedPercent": 50, "mountPoint": "/rdsdbdata"},
                {"name": "other", "used": 20, "usedPercent": 60}],
    "network": [{"interface": "eth0", "rx": 5, "tx": 1}, {"interface": "eth1", "rx": 7, "tx": 2}],
    "memory": {"hugePagesFree": 3, "free": -1, "total": 1000},
    "loadAverageMinute": {"one": 0.5, "five": 0.25, "fifteen": 0.125},
    "diskIO": [{"readIOsPS": 1.5, "device": "nvme"}, "junk"],
    "processList": [{"cpuUsedPc": 5}],
    "cpuUtilization": {"total": 12.5, "nested": {"x": 1}, "flag": true}
  })");
  auto m = EnhancedReportMetrics(report);
  EXPECT_EQ(m.at("aws.aws_rds_os.filesys.used"), 30);
  EXPECT_EQ(m.count("aws.aws_rds_os.filesys.used_percent"), 0u);
  EXPECT_EQ(m.at("aws.aws_rds_os.network.rx"), 12);
  EXPECT_EQ(m.at("aws.aws_rds_os.memory.huge_pages_free"), 3);
  EXPECT_EQ(m.count("aws.aws_rds_os.memory.free"), 0u) << "negative values are dropped";
  EXPECT_EQ(m.at("aws.aws_rds_os.loadavg.fifteen"), 0.125);
  EXPECT_EQ(m.at("aws.aws_rds_os.diskio.read_iosps"), 1.5);
  EXPECT_EQ(m.at("aws.aws_rds_os.cpu.total"), 12.5);
  EXPECT_EQ(m.size(), 10u);
  EXPECT_TRUE(EnhancedReportMetrics(core::Json::parse("[]")).empty());
}

// Interval 60: the first request on the 60th tick. After a report, one
// empty answer is asked again at once; a second waits a full interval.
TEST_F(EnhancedTest, ScheduleAndRepoll) {
  logs_->Push(event(kT0 * 1000 - 1000, R"({"memory":{"free":5}})"));
  start(60);
  for (int i = 1; i <= 59; ++i) tick();
  EXPECT_EQ(requests(), 0u);
  tick();
  ASSERT_TRUE(WaitUntil([&] { return requests() == 1u; }));
  auto r = logs_->Requests()[0];
  EXPECT_EQ(r["logGroupName"], "RDSOSMetrics");
  EXPECT_EQ(r["logStreamName"], "db-ABC");
  EXPECT_EQ(r["startTime"], kT0 * 1000);
  EXPECT_EQ(r["startFromHead"], false);
  EXPECT_EQ(r["limit"], 1);
  ASSERT_TRUE(WaitUntil([&] { return pool_->Sample().GetNumMetrics() == 1; }));
  for (int i = 1; i <= 59; ++i) tick();
  EXPECT_EQ(requests(), 1u);
  tick();  // tick 120: an empty answer
  ASSERT_TRUE(WaitUntil([&] { return requests() == 2u; }));
  EXPECT_EQ(logs_->Requests()[1]["startTime"], kT0 * 1000 - 1000 + 1) << "StartTime = Timestamp + 1";
  tick();  // tick 121: asked again at once
  ASSERT_TRUE(WaitUntil([&] { return requests() == 3u; }));
  for (int i = 1; i <= 59; ++i) tick();
  EXPECT_EQ(requests(), 3u) << "a second empty answer waits a full interval";
  tick();  // tick 181
  ASSERT_TRUE(WaitUntil([&] { return requests() == 4u; }));
}

// Reports 181 s old are refused, 180 s old accepted; "{}" is an empty
// payload; text that is not JSON goes to the back-off logger too.
TEST_F(EnhancedTest, ReportAgeAndPayloads) {
  testlib::LogCapture log(6);
  start(1);
  struct Row {
    int64_t age;  // seconds before now
    std::string message;
    std::string warn;  // "" accepted
  } rows[] = {
      {181, R"({"memory":{"free":1}})", "CW/GetLogEvents: remote timestamp in the past"},
      {-1, R"({"memory":{"free":1}})", "CW/GetLogEvents: remote timestamp in the future"},
      {180, R"({"memory":{"free":2}})", ""},
      {0, "{}", "CW/GetLogEvents: empty payload"},
      {0, "not json", "CW/GetLogEvents: "},
  };
  size_t n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.message + " " + std::to_string(r.age));
    // An hour apart, so the back-off never holds a line back.
    clock_.Advance(std::chrono::hours(1));
    int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
    logs_->Push(event((now - r.age) * 1000, r.message));
    size_t warns = log.Grep("[WARN]").size();
    tick();
    ASSERT_TRUE(WaitUntil([&] { return requests() == n + 1; }));
    ++n;
    if (r.warn.empty()) {
      ASSERT_TRUE(WaitUntil([&] { return pool_->Sample().Get("aws.aws_rds_os.memory.free").Value == 2; }));
      EXPECT_EQ(log.Grep("[WARN]").size(), warns);
    } else {
      ASSERT_TRUE(WaitUntil([&] { return log.Grep("[WARN]").size() == warns + 1; }));
      EXPECT_NE(log.Lines().back().find(r.warn), std::string::npos) << log.Lines().back();
    }
  }
}

// A failing service: the lines come after 2, 4 and 8 silent seconds.
TEST_F(EnhancedTest, FailureLinesBackOff) {
  testlib::LogCapture log(6);
  logs_->Push(core::Error("CloudWatch Logs GetLogEvents: HTTP 500"), /*repeat=*/true);
  // Each call sees the lines that every earlier call produced.
  std::vector<size_t> lines_before_call;
  logs_->on_call = [&] { lines_before_call.push_back(log.Grep("CW/GetLogEvents: CloudWatch Logs").size()); };
  start(1);
  for (int s = 0; s <= 18; ++s) {
    tick();
    ASSERT_TRUE(WaitUntil([&] { return requests() == static_cast<size_t>(s + 1); }));
    clock_.Advance(1s);
  }
  std::vector<int> logged;  // the seconds whose failure was logged
  for (size_t k = 1; k < lines_before_call.size(); ++k) {
    if (lines_before_call[k] > lines_before_call[k - 1]) logged.push_back(static_cast<int>(k - 1));
  }
  EXPECT_EQ(logged, (std::vector<int>{0, 3, 8, 17}));
}

// Through the loopback CloudWatch Logs: the JSON 1.1 call as published.
TEST_F(CloudWatchTest, LogsClientSpeaksJson11) {
  aws_->OnJson("logs", "GetLogEvents", [](const Call& c) {
    EXPECT_EQ(c.input["logGroupName"], "RDSOSMetrics");
    return Answer::Json(200, R"({"events":[{"timestamp":1,"message":"{}","ingestionTime":2}],)"
                             R"("nextForwardToken":"f/1","nextBackwardToken":"b/1"})");
  });
  auto cfg = clientConfig(HostInfo{"", "eu-west-1", "mydb", "", "AWS/RDS", false}, options());
  ASSERT_TRUE(cfg.ok());
  auto logs = getCwLogsIface(*cfg, options());
  auto got = logs->GetLogEvents(core::Json{{"logGroupName", "RDSOSMetrics"}, {"logStreamName", "db-ABC"}});
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ((*got)["events"][0]["message"], "{}");
  EXPECT_TRUE(aws_->Refused().empty());
}

}  // namespace
}  // namespace agents::metricagent::cloudwatch

namespace agents::metricagent::cloudwatch {
namespace {

// Reports come from the network: every corrupted byte of a good one gives
// metrics or nothing, never a crash.
TEST(EnhancedReportMetrics, CorruptBytes) {
  const std::string good =
      R"({"fileSys":[{"used":10,"usedPercent":50}],"memory":{"free":5},"network":[{"rx":1}],"tasks":{"running":2}})";
  ASSERT_EQ(EnhancedReportMetrics(core::Json::parse(good)).size(), 4u);
  for (size_t i = 0; i < good.size(); ++i) {
    for (char c : {'\0', '"', '[', '-', '9', '\xff'}) {
      std::string bad = good;
      bad[i] = c;
      if (auto j = core::ParseJson(bad)) (void)EnhancedReportMetrics(*j);
    }
  }
}

}  // namespace
}  // namespace agents::metricagent::cloudwatch
