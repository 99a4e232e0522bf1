// cloudwatch_test.cc: the CloudWatch collector against loopback CloudWatch
// and RDS (signatures checked): set-up outcomes, attributes, listing with
// paging and its errors, the samples, the schedule, the five workers, the
// error logger and the empty list that must not be cached.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "agents/aws/aws.h"
#include "agents/checkin/checkin.h"
#include "agents/common/retry.h"
#include "aws/services.h"
#include "core/task.h"
#include "core/ts/ts.h"
#include "harness.h"
#include "testlib/fakeaws/aws_cli.h"

namespace agents::metricagent::cloudwatch {
namespace {

using namespace testing;

constexpr int64_t kT0 = 1'700'000'000;  // 2023-11-14T22:13:20Z
const std::string kStorageNs = "AWS/RDS";

core::WallTime at(int64_t s) { return core::WallTime(std::chrono::seconds(s)); }

// A CloudWatch client on the fake and an empty pool, for the scheduler.
struct Sched {
  std::shared_ptr<::aws::Client> cw;
  std::shared_ptr<metricpool::Pool> pool;
};

class IdentityLookup {
 public:
  IdentityLookup()
      : old_(agents::aws::host::SetCnameLookup(
            [](std::string_view n) -> core::Result<std::string> { return std::string(n); })) {}
  ~IdentityLookup() { agents::aws::host::SetCnameLookup(old_); }

 private:
  agents::aws::host::CnameLookup old_;
};

std::optional<api_client::AgentFeature> featureRecord(const std::string& name) {
  for (auto& r : features::Default().Records()) {
    if (r.Name == name) return r;
  }
  return std::nullopt;
}

// The collection task of mydb in eu-west-1 on a manual ticker, with a
// metrics queue of its own; stopped and joined when the test ends, also
// through a failed assertion.
struct Collection {
  explicit Collection(const Options& o)
      : sub(ticker.Get().Subscribe("GetCloudWatchMetrics")),
        task(core::StartTask("collect", [this, o] { GetCloudWatchMetrics(metrics, host, sub, nullptr, o); })) {}
  ~Collection() {
    ticker.Get().Stop();
    task.Join();
  }
  Ticker ticker;
  core::polytick::Subscriber sub;
  MetricsChan metrics{10};
  HostInfo host{"", "eu-west-1", "mydb", "", "AWS/RDS", false};
  core::Task task;
};

// Set-up over enable-cloudwatch "auto" and "true": log line, check-in and
// feature for each outcome.
TEST_F(CloudWatchTest, SetUpOutcomes) {
  IdentityLookup dns;
  struct Row {
    std::string name, enable, host;
    std::string listing;  // "metrics", "empty", "error"
    std::string log, checkin, state, severity;  // log: as written (a second line indented)
    bool text_has_diag;
  } rows[] = {
      {"auto unidentified", "auto", "db.internal", "metrics", "", "Marker", "Unsupported", "", false},
      {"true unidentified", "true", "db.internal", "metrics",
       "[WARN] pid[", "Error", "Unsupported", "warn", false},
      {"metrics found", "auto", "mydb.abc.eu-west-1.rds.amazonaws.com", "metrics", "CloudWatch connected; Env diagnostics: ",
       "Started", "Uninitialized", "", false},
      {"empty auto", "auto", "mydb.abc.eu-west-1.rds.amazonaws.com", "empty",
       "CloudWatch unreachable: metrics list empty\n\tEnv diagnostics: ", "Warn", "Failed", "warn", true},
      {"empty true", "true", "mydb.abc.eu-west-1.rds.amazonaws.com", "empty",
       "CloudWatch enabled but unreachable: metrics list empty\n\tEnv diagnostics: ", "Error", "Failed", "error", true},
      {"listing error", "auto", "mydb.abc.eu-west-1.rds.amazonaws.com", "error",
       "CloudWatch non-fatal error, will keep retrying: transient error trying to list metrics: unable to read "
       "cloudwatch metrics: CloudWatch ListMetrics: HTTP 403 Forbidden: AccessDenied: no (request id ",
       "Started", "TemporaryFailure", "warn", true},
  };
  const std::string diag = agents::aws::ExamineEnvVars(options().env);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ResetForTest();
    if (r.listing == "metrics") listPages({{"CPUUtilization"}});
    if (r.listing == "empty") listPages({{}});
    size_t listed = aws_->Calls("ListMetrics").size();
    if (r.listing == "error") {
      aws_->OnQuery("monitoring", "ListMetrics", [](const Call&) { return QueryError(403, "AccessDenied", "no"); });
    }
    instance("");
    checkin::Update("GetCloudWatchMetrics", "Marker", "");
    auto feature = features::Register("CloudWatch Metrics " + r.name, "CloudWatch metrics");
    testlib::LogCapture log(6);
    Ticker ticker;
    MetricsChan metrics(10);
    auto settings = common::sendstuff::NewVarsCh();
    MonitorCloudWatch(r.enable, {{"host", r.host}}, ticker.Get(), metrics, settings, feature, options());
    ASSERT_TRUE(WaitUntil([&] { return !ticker.Get().IsSubscribed("CloudWatchInitialization"); }));
    if (r.checkin == "Started") {
      ASSERT_TRUE(WaitUntil([&] { return checkin::Default().Status("GetCloudWatchMetrics") == "Started"; }));
    }
    EXPECT_EQ(checkin::Default().Status("GetCloudWatchMetrics"), r.checkin);
    auto rec = featureRecord("CloudWatch Metrics " + r.name);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->State, r.state);
    if (!r.severity.empty()) {
      EXPECT_EQ(rec->Severity, r.severity);
    }
    if (r.text_has_diag) {
      EXPECT_NE(rec->StateExtra.find("Env diagnostics: " + diag), std::string::npos) << rec->StateExtra;
      EXPECT_EQ(rec->StateExtra.substr(rec->StateExtra.size() - diag.size()), diag);
    }
    if (r.log.empty()) {
      EXPECT_TRUE(log.Grep("[WARN]").empty());
    } else if (r.name == "true unidentified") {
      EXPECT_EQ(log.Grep("CloudWatch enabled but failed to initialize: host \"db.internal\" in unrecognized domain").size(), 1u);
    } else {
      auto lines = log.Grep(r.log);
      ASSERT_EQ(lines.size(), 1u) << log.Lines().size();
      EXPECT_EQ(lines[0].substr(lines[0].size() - diag.size() - 17), "Env diagnostics: " + diag);
    }
    if (r.listing == "error") {
      // The collection task runs anyway and lists again at once (then every
      // 60 ticks: RetriesLogAndRecover).
      ASSERT_TRUE(WaitUntil([&] { return aws_->Calls("ListMetrics").size() == listed + 2; }));
    }
    ticker.Get().Stop();
    if (r.checkin == "Started") {
      ASSERT_TRUE(WaitUntil([&] { return checkin::Default().Status("GetCloudWatchMetrics") != "Started"; }));
    }
  }
}

// A database host whose name could not be resolved for the moment (no name
// server answered, a query timed out) is identified again after the retry
// waits, told once, and the collection then starts; a stop during the waits
// ends the set-up with nothing started and no feature state. It read as "not
// RDS": the feature Unsupported and no CloudWatch metric for the agent's life.
TEST_F(CloudWatchTest, HostNotResolvedForNowIsIdentifiedAgain) {
  listPages({{"CPUUtilization"}});
  for (bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "stopped while waiting" : "resolved later");
    ResetForTest();
    instance("");
    auto asked = std::make_shared<std::atomic<int>>(0);
    auto prev = agents::aws::host::SetCnameLookup([asked](std::string_view n) -> core::Result<std::string> {
      if (n != "db.example") return std::string(n);
      int k = (*asked)++;
      if (k == 0) return agents::aws::host::ErrTemporary().WrapAs("lookup db.example: server misbehaving or timed out");
      if (k == 1) return core::ErrTimeout().WrapAs("lookup db.example: i/o timeout");
      return std::string("mydb.abc.eu-west-1.rds.amazonaws.com.");
    });
    checkin::Update("GetCloudWatchMetrics", "Marker", "");
    const std::string name = std::string("CloudWatch Metrics dns ") + (stopped ? "stopped" : "later");
    auto feature = features::Register(name, "CloudWatch metrics");
    testlib::LogCapture log(6);
    core::FakeClock clock;
    Options o = options();
    o.clock = &clock;
    Ticker ticker;
    MetricsChan metrics(10);
    auto settings = common::sendstuff::NewVarsCh();
    MonitorCloudWatch("true", {{"host", "db.example"}}, ticker.Get(), metrics, settings, feature, o);
    auto settled = [&] { return !ticker.Get().IsSubscribed("CloudWatchInitialization"); };
    // Each wait of the set-up's is let pass, or ended by the stop.
    int waits = 0;
    while (WaitUntil([&] { return settled() || clock.PendingTimers() > 0; }) && !settled()) {
      ++waits;
      if (stopped) {
        ticker.Get().Stop();
        break;
      }
      // Just that wait's pause: a longer step would also let pass the next
      // wait, should the retry make it before the step ends.
      clock.Advance(agents::common::NextRetryDelay(static_cast<int64_t>(waits) - 1));
    }
    ASSERT_TRUE(WaitUntil(settled));
    auto rec = featureRecord(name);
    ASSERT_TRUE(rec);
    if (stopped) {
      EXPECT_EQ(*asked, 1);
      EXPECT_EQ(rec->State, "Uninitialized");
      EXPECT_EQ(checkin::Default().Status("GetCloudWatchMetrics"), "Marker");
    } else {
      EXPECT_EQ(waits, 2);
      ASSERT_TRUE(WaitUntil([&] { return checkin::Default().Status("GetCloudWatchMetrics") == "Started"; }));
      EXPECT_EQ(log.Grep("RDS instance mydb at region eu-west-1").size(), 1u);
      EXPECT_EQ(log.Grep("CloudWatch connected;").size(), 1u);
      EXPECT_NE(rec->State, "Unsupported");
    }
    EXPECT_EQ(log.Grep("[WARN] pid[").size(), 1u) << ::testing::PrintToString(log.Grep("[WARN]"));
    EXPECT_EQ(log.Grep("CloudWatch: RDS host not identified yet, will keep trying: host \"db.example\" could not be "
                       "resolved for now: lookup db.example: server misbehaving or timed out")
                  .size(),
              1u);
    EXPECT_TRUE(log.Grep("failed to initialize").empty());
    ticker.Get().Stop();
    if (!stopped) {
      ASSERT_TRUE(WaitUntil([&] { return checkin::Default().Status("GetCloudWatchMetrics") != "Started"; }));
    }
    agents::aws::host::SetCnameLookup(prev);
  }
}

// Temporary credentials (a session token beside the keys, as a role or SSO
// hands out) reach AWS signed: a listing signed without the token, or with
// another, is refused and the set-up reads failed.
TEST_F(CloudWatchTest, TemporaryCredentialsSendTheirSessionToken) {
  const std::string token = "FwoGZXIvYXdzEJr//////////wEaDH-temporary-token";
  aws_->ExpectSessionToken(token);
  listPages({{"CPUUtilization"}});
  for (bool with_token : {true, false}) {
    SCOPED_TRACE(with_token);
    ResetForTest();
    size_t refused = aws_->Refused().size();
    size_t listed = aws_->Calls("ListMetrics").size();
    instance("");
    auto feature = features::Register("CloudWatch Metrics token " + std::to_string(with_token), "CloudWatch metrics");
    Ticker ticker;
    MetricsChan metrics(10);
    auto settings = common::sendstuff::NewVarsCh();
    std::map<std::string, std::string> extra;
    if (with_token) extra["AWS_SESSION_TOKEN"] = token;
    MonitorCloudWatch("true", {{"host", "mydb.abc.eu-west-1.rds.amazonaws.com"}}, ticker.Get(), metrics, settings,
                      feature, options(extra));
    ASSERT_TRUE(WaitUntil([&] { return !ticker.Get().IsSubscribed("CloudWatchInitialization"); }));
    // Either way the collection task starts (a refused listing is a
    // transient error); without the token it lists again at once, refused.
    ASSERT_TRUE(WaitUntil([&] { return checkin::Default().Status("GetCloudWatchMetrics") == "Started"; }));
    if (with_token) {
      EXPECT_EQ(aws_->Refused().size(), refused) << ::testing::PrintToString(aws_->Refused());
      EXPECT_EQ(aws_->Calls("ListMetrics").size(), listed + 1);
    } else {
      ASSERT_TRUE(WaitUntil([&] { return aws_->Refused().size() == refused + 2; }));
      EXPECT_EQ(aws_->Refused().back(), "session token missing");
      EXPECT_EQ(aws_->Calls("ListMetrics").size(), listed);
    }
    // The task must be gone before the stand-in and the queues it uses.
    ticker.Get().Stop();
    ASSERT_TRUE(WaitUntil([&] { return checkin::Default().Status("GetCloudWatchMetrics") != "Started"; }));
  }
}

// An AWS endpoint that takes a request and never answers, in the set-up's
// listing and in the collection's statistics: the ticker's stop cancels the
// request, so the subscriptions end at once. Guards: the requests ran
// without a context, and the agent's stop waited on AWS (the client's own
// 30-second answer limit, past the stop's 5.5 seconds) with every queued
// metric lost behind it.
TEST_F(CloudWatchTest, StopCancelsTheRequestThatHangs) {
  IdentityLookup dns;
  Answer never = QueryOk("ListMetrics", "<Metrics/>", testlib::fakeaws::kCloudWatchNs);
  never.delay = std::chrono::minutes(10);
  // The last: a round of more metrics than there are workers, so that the
  // round still has metrics to hand out when the stop comes.
  const std::string long_round = "GetMetricStatistics, a long round";
  for (const std::string hung : {"ListMetrics", "DescribeDBInstances", "GetMetricStatistics", long_round.c_str()}) {
    SCOPED_TRACE(hung);
    ResetForTest();
    std::atomic<int> asked{0};
    instance("");
    if (hung == "ListMetrics") {
      aws_->OnQuery("monitoring", "ListMetrics", [&asked, never](const Call&) {
        ++asked;
        return never;
      });
    } else if (hung == "DescribeDBInstances") {
      listPages({{"CPUUtilization"}});
      aws_->OnQuery("rds", "DescribeDBInstances", [&asked, never](const Call&) {
        ++asked;
        return never;
      });
    } else {
      std::vector<std::string> names = {"CPUUtilization"};
      if (hung == long_round) {
        for (int i = 0; i < 3 * kWorkers; ++i) names.push_back("Metric" + std::to_string(i));
      }
      listPages({names});
      aws_->OnQuery("monitoring", "GetMetricStatistics", [&asked, never](const Call&) {
        ++asked;
        return never;
      });
    }
    auto feature = features::Register("CloudWatch Metrics hangs " + hung, "CloudWatch metrics");
    testlib::LogCapture log(6);
    Ticker ticker;
    MetricsChan metrics(10);
    auto settings = common::sendstuff::NewVarsCh();
    MonitorCloudWatch("true", {{"host", "mydb.abc.eu-west-1.rds.amazonaws.com"}}, ticker.Get(), metrics, settings,
                      feature, options());
    if (hung.starts_with("GetMetricStatistics")) {
      ASSERT_TRUE(WaitUntil([&] { return ticker.Get().IsListening("GetCloudWatchMetrics"); }));
      ticker.Get().Deliver(at(kT0));  // the first round asks for every metric
    }
    const int busy = hung == long_round ? kWorkers : 1;  // every worker waits on AWS
    ASSERT_TRUE(WaitUntil([&] { return asked.load() >= busy; }));
    ticker.Get().Stop();
    EXPECT_TRUE(ticker.Get().FinishCh().WaitFor(20s))
        << "subscriptions still held: " << ::testing::PrintToString(ticker.Get().DroppedDetails());
    // Whatever happened, nothing of the task may outlive the stand-in.
    ASSERT_TRUE(ticker.Get().FinishCh().WaitFor(60s));
    // A request the stop cancelled is no failure of CloudWatch's: nothing
    // warns of it (the set-up's listing and instance look-up were told as
    // failures, the first as a temporary one of the feature's too).
    EXPECT_TRUE(log.Grep("[WARN]").empty()) << ::testing::PrintToString(log.Grep("[WARN]"));
    EXPECT_TRUE(log.Grep("context canceled").empty()) << ::testing::PrintToString(log.Grep("context canceled"));
    auto record = featureRecord("CloudWatch Metrics hangs " + hung);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->State, "Uninitialized") << record->StateExtra;
  }
}

// Two listing pages and scripted data points: four gauges per metric every
// second, from the newest point; a missing Minimum gives 0.
TEST_F(CloudWatchTest, CollectionSamples) {
  listPages({{"CPUUtilization"}, {"FreeStorageSpace"}});
  std::atomic<int> stats{0};
  aws_->OnQuery("monitoring", "GetMetricStatistics", [&stats](const Call& c) {
    ++stats;
    std::string name = c.params.at("MetricName");
    std::string pts;
    if (name == "CPUUtilization") {
      pts = "<member><Timestamp>2023-11-14T22:05:00Z</Timestamp><SampleCount>1</SampleCount><Sum>1</Sum>"
            "<Minimum>1</Minimum><Maximum>1</Maximum><Unit>Percent</Unit></member>"
            "<member><Timestamp>2023-11-14T22:12:00Z</Timestamp><SampleCount>5</SampleCount><Sum>50</Sum>"
            "<Minimum>2</Minimum><Maximum>20</Maximum><Unit>Percent</Unit></member>";
    } else {
      pts = "<member><Timestamp>2023-11-14T22:12:00Z</Timestamp><SampleCount>3</SampleCount><Sum>9</Sum>"
            "<Maximum>4</Maximum><Unit>Bytes</Unit></member>";
    }
    return QueryOk("GetMetricStatistics", "<Label>" + name + "</Label><Datapoints>" + pts + "</Datapoints>",
                   testlib::fakeaws::kCloudWatchNs);
  });
  core::FakeClock clock(at(kT0));
  Options o = options();
  o.clock = &clock;
  Collection run(o);
  ASSERT_TRUE(WaitUntil([&] { return aws_->Calls("ListMetrics").size() == 2; }));
  run.ticker.Tick(run.sub, at(kT0));
  ASSERT_TRUE(WaitUntil([&] { return stats.load() == 2; }));
  // The workers answer on their own time: the first full sample may take a
  // tick or two; from then on every tick has all eight gauges. A tick taken
  // while the pool is still empty sends no sample at all, so the wait for
  // that second's sample gives up (an empty sample) and the caller ticks
  // again; waiting without a bound there hung the test on a slow machine.
  int64_t s = 0;
  auto next = [&](std::chrono::milliseconds wait) {
    ++s;
    run.ticker.Tick(run.sub, at(kT0 + s));
    core::telemetry::Sample got;
    do {
      if (run.metrics.ReceiveFor(wait, &got) != core::RecvStatus::kOk) return core::telemetry::Sample{};
    } while (got.Timestamp.Seconds() != kT0 + s);
    return got;
  };
  while (next(1s).GetNumMetrics() < 8) ASSERT_LT(s, 100);
  for (int i = 0; i < 2; ++i) {
    core::telemetry::Sample got = next(10s);
    EXPECT_EQ(got.Timestamp.Seconds(), kT0 + s);
    EXPECT_EQ(got.Host, o.host_id);
    ASSERT_EQ(got.GetNumMetrics(), 8u);
    EXPECT_EQ(got.Get("aws.aws_rds.cpu_utilization.count").Value, 5);
    EXPECT_EQ(got.Get("aws.aws_rds.cpu_utilization.sum").Value, 50);
    EXPECT_EQ(got.Get("aws.aws_rds.cpu_utilization.min").Value, 2);
    EXPECT_EQ(got.Get("aws.aws_rds.cpu_utilization.max").Value, 20);
    EXPECT_EQ(got.Get("aws.aws_rds.cpu_utilization.max").Type, core::telemetry::kGauge);
    EXPECT_EQ(got.Get("aws.aws_rds.free_storage_space.min").Value, 0);
    EXPECT_EQ(got.Get("aws.aws_rds.free_storage_space.max").Value, 4);
  }
  auto c = aws_->Calls("GetMetricStatistics").at(0);
  EXPECT_EQ(c.params.at("StartTime"), "2023-11-14T22:03:20Z");
  EXPECT_EQ(c.params.at("EndTime"), "2023-11-14T22:13:20Z");
  EXPECT_EQ(c.params.at("Period"), "60");
  EXPECT_EQ(c.params.at("Statistics.member.1"), "SampleCount");
  EXPECT_EQ(c.params.at("Statistics.member.4"), "Maximum");
  EXPECT_EQ(c.params.at("Dimensions.member.1.Name"), "DBInstanceIdentifier");
  EXPECT_EQ(c.params.at("Dimensions.member.1.Value"), "mydb");
  EXPECT_EQ(aws_->Calls("ListMetrics").at(1).params.at("NextToken"), "1");
  run.ticker.Get().Stop();
  run.task.Join();
}

// RDS metric names and the four statistics through the whole collection:
// each name as the agent spells it, SampleCount, Sum, Minimum and Maximum
// under ".count", ".sum", ".min" and ".max" of the newest point, unscaled
// (CloudWatch's own units: bytes, percent, seconds, counts per second),
// as gauges stamped with the tick's second.
TEST_F(CloudWatchTest, NamesAndStatisticsTable) {
  struct Row {
    std::string metric, name;
    std::string count, sum, min, max;  // the newest point's texts
    double want_count, want_sum, want_min, want_max;
  };
  const std::vector<Row> rows = {
      {"CPUUtilization", "cpu_utilization", "1.0", "37.5", "12.25", "99.75", 1, 37.5, 12.25, 99.75},
      {"FreeStorageSpace", "free_storage_space", "1.0", "2.047711232E10", "2.047711232E10", "2.047711232E10", 1,
       20477112320, 20477112320, 20477112320},
      {"FreeableMemory", "freeable_memory", "1.0", "4.5E8", "4.5E8", "4.5E8", 1, 4.5e8, 4.5e8, 4.5e8},
      {"ReadIOPS", "read_iops", "1.0", "0.0", "0.0", "0.0", 1, 0, 0, 0},
      {"WriteIOPS", "write_iops", "2.0", "3.5", "1.5", "2.0", 2, 3.5, 1.5, 2},
      {"ReadLatency", "read_latency", "1.0", "5.2E-4", "5.2E-4", "5.2E-4", 1, 5.2e-4, 5.2e-4, 5.2e-4},
      {"DatabaseConnections", "database_connections", "60.0", "600.0", "8.0", "12.0", 60, 600, 8, 12},
      {"MaximumUsedTransactionIDs", "maximum_used_transaction_ids", "1.0", "123456789.0", "123456789.0",
       "123456789.0", 1, 123456789, 123456789, 123456789},
      {"NetworkReceiveThroughput", "network_receive_throughput", "1.0", "1536.75", "1536.75", "1536.75", 1, 1536.75,
       1536.75, 1536.75},
      {"DiskQueueDepth", "disk_queue_depth", "1.0", "0.002", "0.002", "0.002", 1, 0.002, 0.002, 0.002},
      {"EBSIOBalance%", "ebsio_balance", "1.0", "100.0", "100.0", "100.0", 1, 100, 100, 100},
      {"EBSByteBalance%", "ebs_byte_balance", "1.0", "98.0", "98.0", "98.0", 1, 98, 98, 98},
      {"DBLoadNonCPU", "db_load_non_cpu", "1.0", "0.25", "0.25", "0.25", 1, 0.25, 0.25, 0.25},
      {"OldestReplicationSlotLag", "oldest_replication_slot_lag", "1.0", "-1.0", "-1.0", "-1.0", 1, -1, -1, -1},
      {"TransactionLogsDiskUsage", "transaction_logs_disk_usage", "1.0", "6.7108864E7", "6.7108864E7",
       "6.7108864E7", 1, 67108864, 67108864, 67108864},
  };
  std::vector<std::string> names;
  for (const auto& r : rows) names.push_back(r.metric);
  listPages({names});
  aws_->OnQuery("monitoring", "GetMetricStatistics", [&rows](const Call& c) {
    const std::string& name = c.params.at("MetricName");
    std::string pts;
    for (const auto& r : rows) {
      if (r.metric != name) continue;
      // An older point after the newest one, and one before it: the newest wins.
      auto member = [](const std::string& ts, const std::string& n, const std::string& s, const std::string& lo,
                       const std::string& hi) {
        return "<member><Timestamp>" + ts + "</Timestamp><SampleCount>" + n + "</SampleCount><Sum>" + s +
               "</Sum><Minimum>" + lo + "</Minimum><Maximum>" + hi + "</Maximum><Unit>None</Unit></member>";
      };
      pts = member("2023-11-14T22:10:00Z", "9", "9", "9", "9") +
            member("2023-11-14T22:12:00Z", r.count, r.sum, r.min, r.max) +
            member("2023-11-14T22:11:00Z", "8", "8", "8", "8");
    }
    return QueryOk("GetMetricStatistics", "<Label>" + name + "</Label><Datapoints>" + pts + "</Datapoints>",
                   testlib::fakeaws::kCloudWatchNs);
  });
  core::FakeClock clock(at(kT0));
  Options o = options();
  o.clock = &clock;
  Collection run(o);
  ASSERT_TRUE(WaitUntil([&] { return aws_->Calls("ListMetrics").size() == 1; }));
  run.ticker.Tick(run.sub, at(kT0));
  ASSERT_TRUE(WaitUntil([&] { return aws_->Calls("GetMetricStatistics").size() == rows.size(); }));
  const size_t want_n = 4 * rows.size();
  int64_t s = 0;
  core::telemetry::Sample got;
  while (got.GetNumMetrics() < want_n) {
    ASSERT_LT(s, 100);
    ++s;
    run.ticker.Tick(run.sub, at(kT0 + s));
    got = {};
    do {
      if (run.metrics.ReceiveFor(1s, &got) != core::RecvStatus::kOk) break;
    } while (got.Timestamp.Seconds() != kT0 + s);
  }
  EXPECT_EQ(got.Timestamp.Seconds(), kT0 + s);
  ASSERT_EQ(got.GetNumMetrics(), want_n);
  for (const auto& r : rows) {
    const std::string base = "aws.aws_rds." + r.name + ".";
    for (auto [suffix, want] : {std::pair{"count", r.want_count}, std::pair{"sum", r.want_sum},
                                std::pair{"min", r.want_min}, std::pair{"max", r.want_max}}) {
      auto sp = got.Get(base + suffix);
      EXPECT_EQ(sp.Name, base + suffix) << r.metric;
      EXPECT_DOUBLE_EQ(sp.Value, want) << base + suffix;
      EXPECT_EQ(sp.Type, core::telemetry::kGauge) << base + suffix;
    }
  }
}

TEST_F(CloudWatchTest, ListingErrorsNameThePage) {
  for (size_t fail_page : {1u, 3u}) {
    ResetForTest();
    aws_->OnQuery("monitoring", "ListMetrics", [fail_page](const Call& c) {
      size_t page = 1;
      if (auto it = c.params.find("NextToken"); it != c.params.end()) page = std::stoul(it->second);
      if (page == fail_page) return QueryError(500, "InternalFailure", "boom");
      return QueryOk("ListMetrics", "<Metrics>" + metricXml("M" + std::to_string(page)) + "</Metrics><NextToken>" +
                                        std::to_string(page + 1) + "</NextToken>",
                     testlib::fakeaws::kCloudWatchNs);
    });
    auto cfg = clientConfig(HostInfo{"", "eu-west-1", "mydb", "", "AWS/RDS", false}, options());
    ASSERT_TRUE(cfg.ok());
    ::aws::Client cw(*cfg, ::aws::services::kCloudWatch);
    cw.SetRetryPolicy(*options().retry);
    auto got = fetchCloudWatchMetricsList(cw, HostInfo{"", "eu-west-1", "mydb", "", "AWS/RDS", false});
    ASSERT_FALSE(got.ok());
    std::string want = fail_page == 1 ? "unable to read cloudwatch metrics: CloudWatch ListMetrics: HTTP 500"
                                      : "unable to read cloudwatch metrics, page 3: CloudWatch ListMetrics: HTTP 500";
    EXPECT_EQ(got.error().text().rfind(want, 0), 0u) << got.error().text();
    EXPECT_EQ(getCwPseudoErrCode(got.error()), "InternalFailure");
  }
  // Tokens that lead back to a page already read (1, 2, 3, 2, ...) end the
  // listing as an error at once, instead of collecting the same metrics over
  // and over up to the page limit.
  {
    ResetForTest();
    std::atomic<int> calls{0};
    aws_->OnQuery("monitoring", "ListMetrics", [&calls](const Call& c) {
      ++calls;
      size_t page = 1;
      if (auto it = c.params.find("NextToken"); it != c.params.end()) page = std::stoul(it->second);
      return QueryOk("ListMetrics", "<Metrics>" + metricXml("M" + std::to_string(page)) + "</Metrics><NextToken>" +
                                        std::to_string(page == 3 ? 2 : page + 1) + "</NextToken>",
                     testlib::fakeaws::kCloudWatchNs);
    });
    auto cfg = clientConfig(HostInfo{"", "eu-west-1", "mydb", "", "AWS/RDS", false}, options());
    ASSERT_TRUE(cfg.ok());
    ::aws::Client cw(*cfg, ::aws::services::kCloudWatch);
    auto got = fetchCloudWatchMetricsList(cw, HostInfo{"", "eu-west-1", "mydb", "", "AWS/RDS", false});
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), "unable to read cloudwatch metrics, page 3: NextToken \"2\" repeats an earlier page's");
    EXPECT_EQ(calls.load(), 3);
  }
  EXPECT_EQ(getCwPseudoErrCode(core::Error("ini: line 3: bad")), "ini");
  EXPECT_EQ(getCwPseudoErrCode(core::Error("no colon")), "no colon");
  EXPECT_FALSE(getCodedError(std::nullopt).has_value());
}

// A listing answer without its ListMetricsResult (or whose elements carry a
// namespace prefix, so none is found) lists nothing: it is a failed listing,
// tried again, not an empty list that ends the set-up for the run.
TEST_F(CloudWatchTest, ListingAnswerWithoutItsResultIsAFailure) {
  const std::string ns = testlib::fakeaws::kCloudWatchNs;
  struct Row {
    std::string name;
    Answer answer;
    int code;  // CloudWatchReachable's
  } rows[] = {
      {"no result",
       Answer::Json(200, "<ListMetricsResponse xmlns=\"" + ns +
                             "\"><ResponseMetadata><RequestId>r</RequestId></ResponseMetadata></ListMetricsResponse>"),
       1},
      {"prefixed",
       Answer::Json(200, "<cw:ListMetricsResponse xmlns:cw=\"" + ns + "\"><cw:ListMetricsResult><cw:Metrics>" +
                             "</cw:Metrics></cw:ListMetricsResult></cw:ListMetricsResponse>"),
       1},
      {"empty list", QueryOk("ListMetrics", "<Metrics/>", ns), 2},
  };
  const HostInfo host{"", "eu-west-1", "mydb", "", "AWS/RDS", false};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ResetForTest();
    Answer a = r.answer;
    aws_->OnQuery("monitoring", "ListMetrics", [a](const Call&) { return a; });
    auto settings = common::sendstuff::NewVarsCh();
    auto [code, text] = CloudWatchReachable(host, settings, options());
    EXPECT_EQ(code, r.code) << text;
    if (r.code == 1) {
      EXPECT_NE(text.find("transient error trying to list metrics: unable to read cloudwatch metrics: malformed "
                          "answer: no ListMetricsResult in <"),
                std::string::npos)
          << text;
    }
  }
}

// RandomlyWithinNext as the published MD5 rule, computed by md5sum.
uint32_t md5Second(uint32_t t, uint32_t seed, uint32_t period) {
  uint32_t v = t + seed;
  char cmd[160];
  std::snprintf(cmd, sizeof cmd, "printf '\\%03o\\%03o\\%03o\\%03o' | md5sum", (v >> 24) & 0xff, (v >> 16) & 0xff,
                (v >> 8) & 0xff, v & 0xff);
  FILE* p = ::popen(cmd, "r");
  char hex[9] = {0};
  EXPECT_EQ(std::fread(hex, 1, 8, p), 8u);
  ::pclose(p);
  return t + static_cast<uint32_t>(std::stoul(hex, nullptr, 16) % period);
}

Sched sched(const Options& o) {
  auto cfg = clientConfig(HostInfo{"", "eu-west-1", "mydb", "", "AWS/RDS", false}, o);
  if (!cfg) return {};
  return {std::make_shared<::aws::Client>(*cfg, ::aws::services::kCloudWatch),
          metricpool::New({.HostID = 1, .MetricTimeout = kPoolTimeout})};
}

// Every metric at the first tick, then once a minute at the host's second.
TEST_F(CloudWatchTest, ScheduleByTheHostsSecond) {
  std::atomic<int> stats{0};
  countStatistics(stats);
  Options o = options();
  auto [cw, pool] = sched(o);
  ASSERT_TRUE(cw);
  std::vector<Metric> list = {{"AWS/RDS", "A", {{"DBInstanceIdentifier", "mydb"}}},
                              {"AWS/RDS", "B", {{"DBInstanceIdentifier", "mydb"}}}};
  Ticks ticks(1);
  core::WaitGroup wg;
  core::Task task = core::StartTask("sched", [&] { collectCloudWatchMetrics(cw, pool, list, wg, ticks, o); });
  uint32_t seed = static_cast<uint32_t>(o.host_id);
  uint32_t m1 = 1'700'000'040;  // the minute after kT0
  uint32_t due1 = md5Second(m1 + 20, seed, 40);
  uint32_t due2 = md5Second(m1 + 80, seed, 40);
  ASSERT_EQ(core::ts::Ts(m1 + 20).RandomlyWithinNext(40, {seed}).Seconds(), due1);
  int want = 0;
  for (uint32_t s = kT0; s <= due2; ++s) {
    ASSERT_TRUE(ticks.Send(at(s)));
    ASSERT_TRUE(WaitUntil([&] { return ticks.Len() == 0; }));
    if (s == kT0 || s == due1 || s == due2) want += 2;
    ASSERT_TRUE(WaitUntil([&] { return stats.load() == want; })) << "second " << s - kT0;
  }
  ticks.Close();
  task.Join();
  wg.Wait();
  EXPECT_EQ(stats.load(), 6);
}

// The wall clock set back by a day after a round: the next tick starts a
// round at once instead of waiting a day for the clock to reach the slot.
TEST_F(CloudWatchTest, ClockSetBackDoesNotStopTheRounds) {
  std::atomic<int> stats{0};
  countStatistics(stats);
  Options o = options();
  auto [cw, pool] = sched(o);
  ASSERT_TRUE(cw);
  std::vector<Metric> list = {{"AWS/RDS", "A", {{"DBInstanceIdentifier", "mydb"}}}};
  Ticks ticks(1);
  core::WaitGroup wg;
  core::Task task = core::StartTask("sched", [&] { collectCloudWatchMetrics(cw, pool, list, wg, ticks, o); });
  ASSERT_TRUE(ticks.Send(at(kT0)));
  ASSERT_TRUE(WaitUntil([&] { return stats.load() == 1; }));
  ASSERT_TRUE(ticks.Send(at(kT0 + 1)));  // within the minute: no round
  ASSERT_TRUE(ticks.Send(at(kT0 - 86400 + 2)));
  EXPECT_TRUE(WaitUntil([&] { return stats.load() == 2; })) << "no round after the clock was set back";
  ticks.Close();
  task.Join();
  wg.Wait();
  EXPECT_EQ(stats.load(), 2);
}

// A statistics answer without its GetMetricStatisticsResult (another
// service's document, or elements under a namespace prefix) says nothing of
// the metric: it is told as a failed request. It was read as no data points,
// and the metric's values went stale with nothing in the log.
TEST_F(CloudWatchTest, StatisticsAnswerWithoutItsResultIsTold) {
  const std::string ns = testlib::fakeaws::kCloudWatchNs;
  struct Row {
    std::string name;
    Answer answer;
    bool told;
  } rows[] = {
      {"no result",
       Answer::Json(200, "<GetMetricStatisticsResponse xmlns=\"" + ns +
                             "\"><ResponseMetadata><RequestId>r</RequestId></ResponseMetadata>"
                             "</GetMetricStatisticsResponse>"),
       true},
      {"prefixed",
       Answer::Json(200, "<cw:GetMetricStatisticsResponse xmlns:cw=\"" + ns +
                             "\"><cw:GetMetricStatisticsResult><cw:Datapoints/></cw:GetMetricStatisticsResult>"
                             "</cw:GetMetricStatisticsResponse>"),
       true},
      {"no data points", QueryOk("GetMetricStatistics", "<Datapoints/>", ns), false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::atomic<int> stats{0};
    Answer a = r.answer;
    aws_->OnQuery("monitoring", "GetMetricStatistics", [a, &stats](const Call&) {
      ++stats;
      return a;
    });
    testlib::LogCapture log(4);
    Options o = options();
    auto [cw, pool] = sched(o);
    ASSERT_TRUE(cw);
    std::vector<Metric> list = {{"AWS/RDS", "A", {{"DBInstanceIdentifier", "mydb"}}}};
    Ticks ticks(1);
    core::WaitGroup wg;
    core::Task task = core::StartTask("sched", [&] { collectCloudWatchMetrics(cw, pool, list, wg, ticks, o); });
    ASSERT_TRUE(ticks.Send(at(kT0)));
    ASSERT_TRUE(WaitUntil([&] { return stats.load() == 1; }));
    ticks.Close();
    task.Join();
    wg.Wait();  // the worker has told what it got
    EXPECT_EQ(log.Grep("error fetching cloudwatch stats for A, dimensions [DBInstanceIdentifier=mydb]: "
                       "malformed answer: no GetMetricStatisticsResult in <")
                  .size(),
              r.told ? 1u : 0u);
    EXPECT_EQ(pool->Sample().GetNumMetrics(), 0u);
  }
}

// With every answer 2 s late, the fake never sees more than five at once.
TEST_F(CloudWatchTest, AtMostFiveRequestsInFlight) {
  std::atomic<int> now{0}, peak{0}, done{0};
  aws_->OnQuery("monitoring", "GetMetricStatistics", [&](const Call&) {
    int n = ++now;
    int p = peak.load();
    while (n > p && !peak.compare_exchange_weak(p, n)) {
    }
    std::this_thread::sleep_for(2s);
    --now;
    ++done;
    return QueryOk("GetMetricStatistics", "<Datapoints/>", testlib::fakeaws::kCloudWatchNs);
  });
  Options o = options();
  auto [cw, pool] = sched(o);
  ASSERT_TRUE(cw);
  std::vector<Metric> list;
  for (int i = 0; i < 10; ++i) list.push_back({"AWS/RDS", "M" + std::to_string(i), {}});
  Ticks ticks(1);
  core::WaitGroup wg;
  core::Task task = core::StartTask("sched", [&] { collectCloudWatchMetrics(cw, pool, list, wg, ticks, o); });
  ASSERT_TRUE(ticks.Send(at(kT0)));
  ASSERT_TRUE(WaitUntil([&] { return done.load() == 10; }, 30s));
  EXPECT_EQ(peak.load(), kWorkers);
  ticks.Close();
  task.Join();
  wg.Wait();
}

// With no thread to be had (the thread or memory limit), a statistics worker
// that cannot start is told and started again at the next round; the
// workers that did start serve the round, and a round without any is
// skipped (its requests would wait for a reader for ever, and the shut-down
// with them). Escaping, the failure ended the scheduler's task, and with it
// the process, whenever the collection started late, after CloudWatch had
// been unreachable.
TEST_F(CloudWatchTest, WorkerThatCannotStartIsToldAndStartedAgain) {
  struct Row {
    std::string name;
    int refused;           // the start attempt that fails (1-based)
    int first, second;     // statistics requested by the first two rounds
  };
  const std::vector<Row> rows = {
      {"no worker at the first round", 1, 0, 2},
      {"two workers at the first round", 3, 2, 2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::atomic<int> stats{0};
    countStatistics(stats);
    Options o = options();
    std::atomic<int> attempts{0};
    o.start_task = [&](std::string name, std::function<void()> fn) {
      if (++attempts == r.refused) throw std::system_error(EAGAIN, std::generic_category());
      return core::StartTask(std::move(name), std::move(fn));
    };
    auto [cw, pool] = sched(o);
    ASSERT_TRUE(cw);
    std::vector<Metric> list = {{"AWS/RDS", "A", {{"DBInstanceIdentifier", "mydb"}}},
                                {"AWS/RDS", "B", {{"DBInstanceIdentifier", "mydb"}}}};
    testlib::LogCapture log(6);
    Ticks ticks(1);
    core::WaitGroup wg;
    std::atomic<bool> escaped{false};
    core::Task task = core::StartTask("sched", [&] {
      try {
        collectCloudWatchMetrics(cw, pool, list, wg, ticks, o);
      } catch (const std::system_error&) {
        escaped = true;
      }
    });
    uint32_t due1 = md5Second(1'700'000'040 + 20, static_cast<uint32_t>(o.host_id), 40);
    for (uint32_t s = kT0; s <= due1; ++s) {
      if (!ticks.Send(at(s))) break;
      ASSERT_TRUE(WaitUntil([&] { return ticks.Len() == 0 || escaped; }));
      if (escaped) break;
      if (s == kT0) {
        ASSERT_TRUE(WaitUntil([&] { return stats.load() == r.first; }));
      }
    }
    ticks.Close();
    task.Join();
    // Escaped, the wait group still counts the worker that never ran.
    ASSERT_FALSE(escaped) << "the failed start escaped the scheduler";
    wg.Wait();
    EXPECT_EQ(stats.load(), r.first + r.second) << "the next round is served in full";
    EXPECT_EQ(attempts.load(), kWorkers + 1) << "the missing workers started at the next round";
    EXPECT_EQ(log.Grep("error starting cloudwatch statistics worker:").size(), 1u);
  }
}

// A scheduler that cannot start is told and tried again at the next retry,
// and a missing enhanced-monitoring reader leaves the collection going; the
// stop still finds nothing counted. Escaping, the failure ended the
// collection task, and with it the process.
TEST_F(CloudWatchTest, RoutinesThatCannotStartAreToldNotThrown) {
  listPages({{"CPUUtilization"}});
  std::atomic<int> stats{0};
  countStatistics(stats);
  SetEnhancedSettings({.stream = "db-ABCDEFGHIJKL", .interval = 60});
  core::FakeClock clock(at(kT0));
  Options o = options();
  o.clock = &clock;
  std::atomic<int> schedulers{0};
  // The name by reference: GCC 12 under the address sanitizer takes the
  // by-value copy's bytes for uninitialised in the comparisons below (a
  // false -Wmaybe-uninitialized).
  o.start_task = [&](const std::string& name, std::function<void()> fn) {
    if (name == "getEnhancedMetrics" || (name == "collectCloudWatchMetrics" && ++schedulers == 1)) {
      throw std::system_error(EAGAIN, std::generic_category());
    }
    return core::StartTask(name, std::move(fn));
  };
  testlib::LogCapture log(6);
  Ticker ticker;
  auto sub = ticker.Get().Subscribe("GetCloudWatchMetrics");
  MetricsChan metrics(10);
  HostInfo host{"", "eu-west-1", "mydb", "", "AWS/RDS", false};
  std::atomic<bool> escaped{false};
  core::Task task = core::StartTask("collect", [&] {
    try {
      GetCloudWatchMetrics(metrics, host, sub, nullptr, o);
    } catch (const std::system_error&) {
      escaped = true;
    }
  });
  StopAtExit stop_at_exit{ticker, task};
  auto told = [&] { return log.Grep("error starting cloudwatch routines:").size(); };
  ASSERT_TRUE(WaitUntil([&] { return told() == 1 || escaped; }));
  ASSERT_FALSE(escaped) << "the failed start escaped the collection task";
  int64_t s = kT0;
  for (int i = 0; i < kRetryTicks; ++i) ticker.Tick(sub, at(++s));
  ASSERT_TRUE(WaitUntil([&] { return told() == 2; })) << "the enhanced reader's start, told";
  EXPECT_EQ(schedulers.load(), 2) << "tried again at the next retry";
  ticker.Tick(sub, at(++s));
  ASSERT_TRUE(WaitUntil([&] { return stats.load() == 1; })) << "the collection runs";
  ticker.Get().Stop();
  task.Join();
  EXPECT_FALSE(escaped);
}

// The collector's retries: an unchanged configuration error once an hour, a
// new one at once; a persisting listing error at every 60-tick retry. Then
// the fault: an empty list is not cached, and the collector starts once
// metrics appear.
TEST_F(CloudWatchTest, RetriesLogAndRecover) {
  IdentityLookup dns;
  core::FakeClock clock(at(kT0));
  ResetForTest(&clock);
  std::string dir = ::testing::TempDir() + "cw-config-" + std::to_string(::getpid());
  std::string cfgfile = dir + "/config";
  std::filesystem::create_directories(dir);
  std::ofstream(cfgfile) << "region = eu-west-1\n";  // a key outside any section
  Options o = options({{"AWS_CONFIG_FILE", cfgfile}});
  o.clock = &clock;
  // Counted on the fake's thread and polled by WaitUntil on this one: an
  // atomic, since a mutex held only by the writer left the polls racing.
  std::atomic<int> list_calls{0};
  const std::vector<std::string> script = {"error", "error", "empty", "metrics"};
  aws_->OnQuery("monitoring", "ListMetrics", [&](const Call&) {
    std::string what = script.at(std::min<size_t>(list_calls++, script.size() - 1));
    if (what == "error") return QueryError(500, "InternalFailure", "later");
    if (what == "empty") return QueryOk("ListMetrics", "<Metrics/>", testlib::fakeaws::kCloudWatchNs);
    return QueryOk("ListMetrics", "<Metrics>" + metricXml("CPUUtilization") + "</Metrics>",
                   testlib::fakeaws::kCloudWatchNs);
  });
  std::atomic<int> stats{0};
  countStatistics(stats);
  testlib::LogCapture log(6);
  Ticker ticker;
  auto sub = ticker.Get().Subscribe("GetCloudWatchMetrics");
  MetricsChan metrics(10);
  HostInfo host{"", "", "mydb", "", "AWS/RDS", false};  // no region: the config file is read
  core::Task task = core::StartTask("collect", [&] { GetCloudWatchMetrics(metrics, host, sub, nullptr, o); });
  StopAtExit stop_at_exit{ticker, task};
  int64_t s = kT0;
  auto retry = [&] {
    for (int i = 0; i < kRetryTicks; ++i) ticker.Tick(sub, at(++s));
  };
  auto configWarnings = [&] { return log.Grep("[WARN]").size() - log.Grep("ListMetrics").size(); };
  ASSERT_TRUE(WaitUntil([&] { return configWarnings() == 1; }));
  retry();
  retry();
  EXPECT_EQ(configWarnings(), 1u) << "the same configuration error within the hour";
  clock.Advance(std::chrono::hours(1));
  retry();
  ASSERT_TRUE(WaitUntil([&] { return configWarnings() == 2; })) << "again after an hour";
  // A file over the size limit: another error, another code.
  std::ofstream(cfgfile) << "[default]\n" << std::string(2u << 20, '#') << "\n";
  retry();
  ASSERT_TRUE(WaitUntil([&] { return configWarnings() == 3; })) << "a new error at once: "
                                                                << log.Lines().back();
  std::ofstream(cfgfile) << "[default]\nregion = eu-west-1\n";
  // Now the listing: the same error twice (logged each time: the working
  // configuration before it clears the logger), an empty list, metrics.
  retry();
  ASSERT_TRUE(WaitUntil([&] { return log.Grep("unable to read cloudwatch metrics").size() == 1; }));
  retry();
  ASSERT_TRUE(WaitUntil([&] { return log.Grep("unable to read cloudwatch metrics").size() == 2; }));
  retry();
  ASSERT_TRUE(WaitUntil([&] { return list_calls == 3; }));
  EXPECT_EQ(stats.load(), 0);
  retry();
  ASSERT_TRUE(WaitUntil([&] { return list_calls == 4; })) << "an empty list was cached";
  ticker.Tick(sub, at(++s));
  ASSERT_TRUE(WaitUntil([&] { return stats.load() == 1; })) << "the collector started";
  ticker.Get().Stop();
  task.Join();
  std::filesystem::remove_all(dir);
}

// Instance attributes that could not be read at set-up (DescribeDBInstances
// answered a 5xx or throttled, or gave no answer at all: the connection
// closed on every try) are read by the collection at its retries:
// the instance type reaches the settings and enhanced monitoring starts. Read
// only at set-up, they were lost, and enhanced monitoring with them, for the
// agent's life.
TEST_F(CloudWatchTest, AttributesNotReadAtSetUpAreReadLater) {
  IdentityLookup dns;
  // "": no answer at all, the connection closed on every try.
  for (const std::string code : {"InternalFailure", "Throttling", ""}) {
    SCOPED_TRACE(code.empty() ? "no answer" : code);
    ResetForTest();
    listPages({{"CPUUtilization"}});
    std::atomic<int> stats{0};
    countStatistics(stats);
    std::atomic<int> described{0};
    aws_->OnQuery("rds", "DescribeDBInstances", [&described, code](const Call&) {
      // The set-up's read and the collection's first one fail.
      if (described++ < 2) {
        if (code.empty()) return Answer::Drop();
        return QueryError(code == "Throttling" ? 400 : 500, code, "later");
      }
      return QueryOk("DescribeDBInstances",
                     "<DBInstances><DBInstance><DBInstanceIdentifier>mydb</DBInstanceIdentifier>"
                     "<DBInstanceClass>db.t3.micro</DBInstanceClass><Engine>postgres</Engine>"
                     "<EngineVersion>15.4</EngineVersion><EnhancedMonitoringResourceArn>arn:aws:logs:eu-west-1:"
                     "123456789012:log-group:RDSOSMetrics:log-stream:db-ABC</EnhancedMonitoringResourceArn>"
                     "<MonitoringInterval>1</MonitoringInterval></DBInstance></DBInstances>",
                     testlib::fakeaws::kRdsNs);
    });
    std::atomic<int> log_events{0};
    aws_->OnJson("logs", "GetLogEvents", [&log_events](const Call&) {
      ++log_events;
      return Answer::Json(200, R"({"events":[]})");
    });
    testlib::LogCapture log(6);
    Ticker ticker;
    MetricsChan metrics(10);
    auto settings = common::sendstuff::NewVarsCh();
    MonitorCloudWatch("auto", {{"host", "mydb.abc.eu-west-1.rds.amazonaws.com"}}, ticker.Get(), metrics, settings,
                      nullptr, options());
    ASSERT_TRUE(WaitUntil([&] { return ticker.Get().IsSubscribed("GetCloudWatchMetrics"); }));
    ASSERT_TRUE(WaitUntil([&] { return described.load() == 2; }));
    EXPECT_FALSE(settings.TryReceive().has_value());
    EXPECT_TRUE(GetEnhancedSettings().stream.empty());
    // A tick per look: the collection takes every one it is free for, and
    // asks again at its kRetryTicks-th.
    int64_t s = kT0;
    auto tickUntil = [&](const std::function<bool()>& done) {
      return WaitUntil([&] {
        if (done()) return true;
        ticker.Get().Deliver(at(++s));
        return false;
      }, std::chrono::seconds(60));
    };
    ASSERT_TRUE(tickUntil([&] { return described.load() == 3; }));
    EXPECT_GE(s - kT0, kRetryTicks);
    common::sendstuff::Vars got;
    ASSERT_EQ(settings.ReceiveFor(std::chrono::seconds(10), &got), core::RecvStatus::kOk);
    EXPECT_EQ(got, (common::sendstuff::Vars{{"awsRdsEnhancedMonitoring", "ON [1 secs]"},
                                            {"awsRdsInstanceType", "db.t3.micro"}}));
    EXPECT_EQ(GetEnhancedSettings().stream, "db-ABC");
    // The enhanced reader asks on its first ticks (interval 1).
    EXPECT_TRUE(tickUntil([&] { return log_events.load() > 0; }));
    EXPECT_EQ(described.load(), 3) << "not read again once read";
    ticker.Get().Stop();
    ASSERT_TRUE(WaitUntil([&] { return !ticker.Get().IsSubscribed("GetCloudWatchMetrics"); }));
  }
}

// Attributes that stay unread through a long outage are told with growing
// pauses (the back-off logger's 2, 4, 8, ... s), a changed failure at once:
// the collection's retry every kRetryTicks ticks wrote a WARN line each, an
// outage of a day over a thousand.
TEST_F(CloudWatchTest, AttributesUnreadForLongAreToldWithGrowingPauses) {
  listPages({{"CPUUtilization"}});
  std::atomic<int> stats{0};
  countStatistics(stats);
  constexpr int kFailing = 16;  // the collection's first read and 15 retries
  std::atomic<int> described{0};
  aws_->OnQuery("rds", "DescribeDBInstances", [&described](const Call&) {
    const int n = described++;
    if (n < kFailing) return QueryError(500, "InternalFailure", "later");
    if (n == kFailing) return QueryError(400, "Throttling", "slow down");
    return QueryOk("DescribeDBInstances",
                   "<DBInstances><DBInstance><DBInstanceIdentifier>mydb</DBInstanceIdentifier>"
                   "<DBInstanceClass>db.t3.micro</DBInstanceClass></DBInstance></DBInstances>",
                   testlib::fakeaws::kRdsNs);
  });
  core::FakeClock clock(at(kT0));
  Options o = options();
  o.clock = &clock;
  auto settings = common::sendstuff::NewVarsCh();
  o.attributes_to = settings;
  testlib::LogCapture log(6);
  Collection run(o);
  auto told = [&] { return log.Grep("DescribeDBInstances[mydb] failed").size(); };
  ASSERT_TRUE(WaitUntil([&] { return described.load() == 1; }));
  // Tick n carries kT0 + n s, so the k-th retry reads at kT0 + 60k s. One
  // tick more is taken only once that read is over.
  int64_t s = kT0;
  auto tickUntilRead = [&](int reads) {
    while (described.load() < reads) run.ticker.Tick(run.sub, at(++s));
    run.ticker.Tick(run.sub, at(++s));
  };
  // Lines at 0 s, then once the pause since the last line (2, 4, ... 512 s)
  // is over: at retries 1-5, 7, 10 and 15.
  std::vector<size_t> seen;
  for (int k = 1; k < kFailing; ++k) {
    tickUntilRead(k + 1);
    seen.push_back(told());
  }
  EXPECT_EQ(seen, (std::vector<size_t>{2, 3, 4, 5, 6, 6, 7, 7, 7, 8, 8, 8, 8, 8, 9}));
  // Another failure is told at once, well within the pause.
  tickUntilRead(kFailing + 1);
  EXPECT_EQ(told(), 10u);
  EXPECT_EQ(log.Grep("DescribeDBInstances[mydb] failed [res len 0]: ").size(), 10u);
  tickUntilRead(kFailing + 2);
  common::sendstuff::Vars got;
  ASSERT_EQ(settings.ReceiveFor(std::chrono::seconds(10), &got), core::RecvStatus::kOk);
  EXPECT_EQ(got.at("awsRdsInstanceType"), "db.t3.micro");
  EXPECT_EQ(told(), 10u);
}

// The instance attributes on the settings queue, and a persisting listing
// error logged at every retry.
TEST_F(CloudWatchTest, AttributesOnTheSettingsQueue) {
  instance("<EnhancedMonitoringResourceArn>arn:aws:logs:eu-west-1:123456789012:log-group:RDSOSMetrics:"
           "log-stream:db-ABC</EnhancedMonitoringResourceArn><MonitoringInterval>1</MonitoringInterval>");
  aws_->OnQuery("rds", "DescribeDBClusters", [](const Call&) {
    return QueryOk("DescribeDBClusters",
                   "<DBClusters><DBCluster><Engine>aurora-postgresql</Engine><EngineVersion>15.4</EngineVersion>"
                   "<MultiAZ>true</MultiAZ></DBCluster></DBClusters>",
                   testlib::fakeaws::kRdsNs);
  });
  auto cfg = clientConfig(HostInfo{"", "eu-west-1", "mydb", "", "AWS/RDS", false}, options());
  ASSERT_TRUE(cfg.ok());
  auto settings = common::sendstuff::NewVarsCh();
  testlib::LogCapture log(6);
  getRdsInstanceAttributes(*cfg, "mydb", settings, options());
  auto v = settings.TryReceive();
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, (common::sendstuff::Vars{{"awsRdsEnhancedMonitoring", "ON [1 secs]"},
                                         {"awsRdsInstanceType", "db.t3.micro"}}));
  EXPECT_EQ(GetEnhancedSettings().stream, "db-ABC");
  EXPECT_EQ(GetEnhancedSettings().interval, 1);
  EXPECT_EQ(log.Grep("AWS RDS postgres 15.4; instance type db.t3.micro; enhanced monitoring ON [1 secs]").size(), 1u);
  getRdsClusterAttributes(*cfg, "agg", settings, options());
  v = settings.TryReceive();
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, (common::sendstuff::Vars{{"awsRdsEnhancedMonitoring", "OFF"}, {"awsRdsInstanceType", ""}}));
  EXPECT_EQ(log.Grep("AWS RDS aurora-postgresql 15.4 MultiAZ cluster").size(), 1u);
  EXPECT_EQ(aws_->Calls("DescribeDBClusters").at(0).params.at("DBClusterIdentifier"), "agg");
  EXPECT_TRUE(aws_->Refused().empty());
}

}  // namespace
}  // namespace agents::metricagent::cloudwatch

namespace agents::metricagent::cloudwatch {
namespace {

using namespace testing;

// A manual cross-check, not run by default (CI does not have awscli): the
// published client reads the CloudWatch, RDS and CloudWatch Logs fakes'
// answers and passes their signature check. Run with
// --gtest_also_run_disabled_tests where `aws` is installed.
TEST_F(CloudWatchTest, DISABLED_AwsCliReadsTheFakesAnswers) {
  if (!testlib::fakeaws::AwsCliInstalled()) GTEST_SKIP() << "no awscli";
  listPages({{"CPUUtilization"}, {"FreeStorageSpace"}});
  aws_->OnQuery("monitoring", "GetMetricStatistics", [](const Call&) {
    return QueryOk("GetMetricStatistics",
                   "<Label>CPUUtilization</Label><Datapoints><member><Timestamp>2023-11-14T22:12:00Z</Timestamp>"
                   "<SampleCount>5</SampleCount><Sum>50</Sum><Minimum>2</Minimum><Maximum>20</Maximum>"
                   "<Unit>Percent</Unit></member></Datapoints>",
                   testlib::fakeaws::kCloudWatchNs);
  });
  instance("<EnhancedMonitoringResourceArn>arn:aws:logs:eu-west-1:1:log-group:RDSOSMetrics:log-stream:db-ABC"
           "</EnhancedMonitoringResourceArn><MonitoringInterval>1</MonitoringInterval>");
  aws_->OnQuery("rds", "DescribeDBClusters", [](const Call&) {
    return QueryOk("DescribeDBClusters",
                   "<DBClusters><DBCluster><DBClusterIdentifier>agg</DBClusterIdentifier><MultiAZ>true</MultiAZ>"
                   "</DBCluster></DBClusters>",
                   testlib::fakeaws::kRdsNs);
  });
  aws_->OnJson("logs", "GetLogEvents", [](const Call&) {
    return Answer::Json(200, R"({"events":[{"timestamp":1700000000000,"message":"{\"memory\":{\"free\":1}}",)"
                             R"("ingestionTime":1700000000001}],"nextForwardToken":"f/1","nextBackwardToken":"b/1"})")
        .Header("Content-Type", "application/x-amz-json-1.1");
  });
  auto run = [&](const std::string& args) {
    auto j = testlib::fakeaws::RunAwsCliJson(aws_->Url(), args);
    EXPECT_FALSE(j.is_discarded()) << args << ": " << testlib::fakeaws::RunAwsCli(aws_->Url(), args);
    return j.is_discarded() ? core::Json::object() : j;
  };
  auto list = run("cloudwatch list-metrics --namespace AWS/RDS --dimensions Name=DBInstanceIdentifier,Value=mydb");
  ASSERT_EQ(list["Metrics"].size(), 2u) << list.dump();  // both pages, followed by the CLI
  EXPECT_EQ(list["Metrics"][1]["MetricName"], "FreeStorageSpace");
  auto stats = run("cloudwatch get-metric-statistics --namespace AWS/RDS --metric-name CPUUtilization "
                   "--start-time 2023-11-14T22:00:00Z --end-time 2023-11-14T22:13:00Z --period 60 "
                   "--statistics SampleCount Sum Minimum Maximum");
  EXPECT_EQ(stats["Datapoints"][0]["Maximum"], 20.0) << stats.dump();
  auto inst = run("rds describe-db-instances --db-instance-identifier mydb");
  EXPECT_EQ(inst["DBInstances"][0]["DBInstanceClass"], "db.t3.micro") << inst.dump();
  EXPECT_EQ(inst["DBInstances"][0]["MonitoringInterval"], 1);
  auto cl = run("rds describe-db-clusters --db-cluster-identifier agg");
  EXPECT_EQ(cl["DBClusters"][0]["MultiAZ"], true) << cl.dump();
  auto ev = run("logs get-log-events --log-group-name RDSOSMetrics --log-stream-name db-ABC --limit 1");
  EXPECT_EQ(ev["events"][0]["message"], "{\"memory\":{\"free\":1}}") << ev.dump();
  EXPECT_TRUE(aws_->Refused().empty()) << aws_->Refused().front();
}

}  // namespace
}  // namespace agents::metricagent::cloudwatch
