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
  void start(int64_t interval, core::Context ctx = core::Context::Background()) {
    SetEnhancedSettings({"db-ABC", interval});
    Options o;
    o.clock = &clock_;
    o.ctx = std::move(ctx);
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

// A whole report as RDS writes it, through the reader into the pool: every
// section of the table with the fields RDS puts there, each as its agent
// name and unscaled value (kilobytes stay kilobytes, percents percents);
// lists summed over devices, file systems and interfaces, their percentages
// left out; other top-level keys ignored.
TEST_F(EnhancedTest, SectionTableFromReportToPool) {
  const std::string report = R"({
    "engine": "POSTGRES", "instanceID": "mydb", "instanceResourceID": "db-ABC", "numVCPUs": 2,
    "timestamp": "2023-11-14T22:13:20Z", "version": 1, "uptime": "10 days, 01:02:03",
    "cpuUtilization": {"guest": 0, "irq": 0.02, "system": 1.25, "wait": 0.5, "idle": 95.5, "user": 2.5,
                       "total": 4.5, "steal": 0.125, "nice": 0.375},
    "loadAverageMinute": {"one": 0.25, "five": 0.5, "fifteen": 0.75},
    "memory": {"writeback": 0, "hugePagesFree": 1, "hugePagesRsvd": 2, "hugePagesSurp": 3, "cached": 1000,
               "hugePagesSize": 2048, "free": 500, "hugePagesTotal": 4, "inactive": 300, "pageTables": 20,
               "dirty": 8, "mapped": 90, "active": 700, "total": 4000000, "slab": 60, "buffers": 40},
    "tasks": {"sleeping": 100, "zombie": 0, "running": 2, "stopped": 1, "total": 103, "blocked": 0},
    "swap": {"cached": 0, "total": 4096, "free": 4000, "in": 1.5, "out": 0.5},
    "network": [{"interface": "eth0", "rx": 1000.5, "tx": 2000.25}, {"interface": "eth1", "rx": 10, "tx": 20}],
    "diskIO": [{"device": "rdsdev", "writeKbPS": 10, "readIOsPS": 1, "await": 2.5, "readKbPS": 4, "rrqmPS": 0,
                "util": 50, "avgQueueLen": 0.5, "tps": 3, "readKb": 40, "writeKb": 100, "avgReqSz": 8,
                "wrqmPS": 1, "writeIOsPS": 2},
               {"device": "filesystem", "writeKbPS": 20, "readIOsPS": 3, "await": 1.5, "readKbPS": 6,
                "rrqmPS": 2, "util": 25, "avgQueueLen": 1.5, "tps": 5, "readKb": 60, "writeKb": 200,
                "avgReqSz": 4, "wrqmPS": 3, "writeIOsPS": 4}],
    "fileSys": [{"name": "rdsfilesys", "mountPoint": "/rdsdbdata", "used": 100, "total": 1000, "usedFiles": 10,
                 "maxFiles": 1000, "usedPercent": 10, "usedFilePercent": 1},
                {"name": "rdswal", "mountPoint": "/rdswal", "used": 50, "total": 500, "usedFiles": 5,
                 "maxFiles": 500, "usedPercent": 10, "usedFilePercent": 1}],
    "processList": [{"name": "postgres", "cpuUsedPc": 5, "memoryUsedPc": 2, "rss": 1000, "vss": 2000}]
  })";
  const std::map<std::string, double> want = {
      {"aws.aws_rds_os.cpu.guest", 0}, {"aws.aws_rds_os.cpu.irq", 0.02}, {"aws.aws_rds_os.cpu.system", 1.25},
      {"aws.aws_rds_os.cpu.wait", 0.5}, {"aws.aws_rds_os.cpu.idle", 95.5}, {"aws.aws_rds_os.cpu.user", 2.5},
      {"aws.aws_rds_os.cpu.total", 4.5}, {"aws.aws_rds_os.cpu.steal", 0.125}, {"aws.aws_rds_os.cpu.nice", 0.375},
      {"aws.aws_rds_os.loadavg.one", 0.25}, {"aws.aws_rds_os.loadavg.five", 0.5},
      {"aws.aws_rds_os.loadavg.fifteen", 0.75},
      {"aws.aws_rds_os.memory.writeback", 0}, {"aws.aws_rds_os.memory.huge_pages_free", 1},
      {"aws.aws_rds_os.memory.huge_pages_rsvd", 2}, {"aws.aws_rds_os.memory.huge_pages_surp", 3},
      {"aws.aws_rds_os.memory.cached", 1000}, {"aws.aws_rds_os.memory.huge_pages_size", 2048},
      {"aws.aws_rds_os.memory.free", 500}, {"aws.aws_rds_os.memory.huge_pages_total", 4},
      {"aws.aws_rds_os.memory.inactive", 300}, {"aws.aws_rds_os.memory.page_tables", 20},
      {"aws.aws_rds_os.memory.dirty", 8}, {"aws.aws_rds_os.memory.mapped", 90},
      {"aws.aws_rds_os.memory.active", 700}, {"aws.aws_rds_os.memory.total", 4000000},
      {"aws.aws_rds_os.memory.slab", 60}, {"aws.aws_rds_os.memory.buffers", 40},
      {"aws.aws_rds_os.tasks.sleeping", 100}, {"aws.aws_rds_os.tasks.zombie", 0},
      {"aws.aws_rds_os.tasks.running", 2}, {"aws.aws_rds_os.tasks.stopped", 1},
      {"aws.aws_rds_os.tasks.total", 103}, {"aws.aws_rds_os.tasks.blocked", 0},
      {"aws.aws_rds_os.swap.cached", 0}, {"aws.aws_rds_os.swap.total", 4096}, {"aws.aws_rds_os.swap.free", 4000},
      {"aws.aws_rds_os.swap.in", 1.5}, {"aws.aws_rds_os.swap.out", 0.5},
      {"aws.aws_rds_os.network.rx", 1010.5}, {"aws.aws_rds_os.network.tx", 2020.25},
      {"aws.aws_rds_os.diskio.write_kb_ps", 30}, {"aws.aws_rds_os.diskio.read_iosps", 4},
      {"aws.aws_rds_os.diskio.await", 4}, {"aws.aws_rds_os.diskio.read_kb_ps", 10},
      {"aws.aws_rds_os.diskio.rrqm_ps", 2}, {"aws.aws_rds_os.diskio.util", 75},
      {"aws.aws_rds_os.diskio.avg_queue_len", 2}, {"aws.aws_rds_os.diskio.tps", 8},
      {"aws.aws_rds_os.diskio.read_kb", 100}, {"aws.aws_rds_os.diskio.write_kb", 300},
      {"aws.aws_rds_os.diskio.avg_req_sz", 12}, {"aws.aws_rds_os.diskio.wrqm_ps", 4},
      {"aws.aws_rds_os.diskio.write_iosps", 6},
      {"aws.aws_rds_os.filesys.used", 150}, {"aws.aws_rds_os.filesys.total", 1500},
      {"aws.aws_rds_os.filesys.used_files", 15}, {"aws.aws_rds_os.filesys.max_files", 1500},
  };
  logs_->Push(event(kT0 * 1000, report));
  start(1);
  tick();
  ASSERT_TRUE(WaitUntil([&] { return pool_->Sample().GetNumMetrics() == want.size(); }));
  auto got = pool_->Sample();
  for (const auto& [name, value] : want) {
    auto sp = got.Get(name);
    EXPECT_EQ(sp.Name, name);
    EXPECT_DOUBLE_EQ(sp.Value, value) << name;
    EXPECT_EQ(sp.Type, core::telemetry::kGauge) << name;
  }
}

// Reports 181 s old are refused, 180 s old accepted; a report stamped up to
// 300 s ahead of the agent's clock is that clock behind the service's, not a
// bogus stamp (a reader a second behind refused every fresh report); "{}" is
// an empty payload; text that is not JSON goes to the back-off logger too.
TEST_F(EnhancedTest, ReportAgeAndPayloads) {
  testlib::LogCapture log(6);
  start(1);
  struct Row {
    int64_t age;  // seconds before now
    std::string message;
    std::string warn;  // "" accepted
    double free = 0;   // accepted: the memory.free it gives
  } rows[] = {
      {181, R"({"memory":{"free":1}})", "CW/GetLogEvents: remote timestamp in the past"},
      {180, R"({"memory":{"free":2}})", "", 2},
      {-1, R"({"memory":{"free":3}})", "", 3},
      {-300, R"({"memory":{"free":4}})", "", 4},
      {-301, R"({"memory":{"free":5}})", "CW/GetLogEvents: remote timestamp in the future"},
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
      ASSERT_TRUE(WaitUntil([&] { return pool_->Sample().Get("aws.aws_rds_os.memory.free").Value == r.free; }));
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

// A request that the agent's stop cancelled is no failure to tell: the
// reader ends without a line.
TEST_F(EnhancedTest, ARequestTheStopCancelledEndsTheReaderQuietly) {
  testlib::LogCapture log(6);
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  cancel();
  logs_->Push(core::Error("CloudWatch Logs GetLogEvents: context canceled"), /*repeat=*/true);
  start(1, ctx);
  tick();
  ASSERT_TRUE(WaitUntil([&] { return requests() == 1; }));
  // Ended by itself, its ticks still open: a second tick is never taken. (A
  // reader that went on would tell the failure and take it.)
  ASSERT_TRUE(ticks_.Send(clock_.Now()));
  ASSERT_TRUE(WaitUntil([&] { return !log.Grep("CW/GetLogEvents").empty() || requests() == 1; }));
  ticks_.Close();
  task_.Join();
  EXPECT_EQ(requests(), 1u);
  EXPECT_TRUE(log.Grep("CW/GetLogEvents").empty()) << ::testing::PrintToString(log.Lines());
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
