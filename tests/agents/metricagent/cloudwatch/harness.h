// harness.h: what the CloudWatch tests share: a loopback AWS (CloudWatch,
// RDS, CloudWatch Logs; signatures checked) with scripted metrics, the AWS
// environment pointing at it, and helpers to tick a subscriber one tick at a
// time.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "agents/metricagent/cloudwatch/cloudwatch.h"
#include "core/task.h"
#include "testlib/fakeaws/fake_aws.h"
#include "testlib/logcapture/log_capture.h"

namespace agents::metricagent::cloudwatch::testing {

using namespace std::chrono_literals;
using testlib::fakeaws::Answer;
using testlib::fakeaws::Call;
using testlib::fakeaws::FakeAws;
using testlib::fakeaws::QueryError;
using testlib::fakeaws::QueryOk;

inline bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

inline std::string metricXml(const std::string& name, const std::string& id = "mydb") {
  return "<member><Namespace>AWS/RDS</Namespace><MetricName>" + name +
         "</MetricName><Dimensions><member><Name>DBInstanceIdentifier</Name><Value>" + id +
         "</Value></member></Dimensions></member>";
}

class CloudWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetForTest();
    auto a = FakeAws::Start();
    ASSERT_TRUE(a.ok());
    aws_ = std::move(*a);
  }
  std::map<std::string, std::string> vars() const {
    return {{"AWS_ACCESS_KEY_ID", testlib::fakeaws::kAccessKey},
            {"AWS_SECRET_ACCESS_KEY", testlib::fakeaws::kSecretKey},
            {"AWS_ENDPOINT_URL_CLOUDWATCH", aws_->Url()},
            {"AWS_ENDPOINT_URL_RDS", aws_->Url()},
            {"AWS_ENDPOINT_URL_CLOUDWATCH_LOGS", aws_->Url()},
            {"AWS_EC2_METADATA_DISABLED", "true"},
            {"AWS_CONFIG_FILE", "/nonexistent/aws-config"},
            {"AWS_SHARED_CREDENTIALS_FILE", "/nonexistent/aws-credentials"}};
  }
  Options options(std::map<std::string, std::string> extra = {}) const {
    auto v = vars();
    for (auto& [k, x] : extra) v[k] = x;
    Options o;
    o.env = ::aws::Env::Fixed(v);
    o.host_id = 0x1234567890abcdefULL;
    ::aws::RetryPolicy once;
    once.max_attempts = 1;
    o.retry = once;
    return o;
  }
  // ListMetrics in pages of the given metric names.
  void listPages(std::vector<std::vector<std::string>> pages) {
    aws_->OnQuery("monitoring", "ListMetrics", [pages](const Call& c) {
      size_t page = 0;
      if (auto it = c.params.find("NextToken"); it != c.params.end()) page = std::stoul(it->second);
      std::string body = "<Metrics>";
      for (const auto& n : pages.at(page)) body += metricXml(n);
      body += "</Metrics>";
      if (page + 1 < pages.size()) body += "<NextToken>" + std::to_string(page + 1) + "</NextToken>";
      return QueryOk("ListMetrics", body, testlib::fakeaws::kCloudWatchNs);
    });
  }
  // GetMetricStatistics answers with no points and counts its calls.
  void countStatistics(std::atomic<int>& calls) {
    aws_->OnQuery("monitoring", "GetMetricStatistics", [&calls](const Call&) {
      ++calls;
      return QueryOk("GetMetricStatistics", "<Datapoints/>", testlib::fakeaws::kCloudWatchNs);
    });
  }
  void instance(const std::string& extra_xml) {
    aws_->OnQuery("rds", "DescribeDBInstances", [extra_xml](const Call&) {
      return QueryOk("DescribeDBInstances",
                     "<DBInstances><DBInstance><DBInstanceIdentifier>mydb</DBInstanceIdentifier>"
                     "<DBInstanceClass>db.t3.micro</DBInstanceClass><Engine>postgres</Engine>"
                     "<EngineVersion>15.4</EngineVersion>" + extra_xml + "</DBInstance></DBInstances>",
                     testlib::fakeaws::kRdsNs);
    });
  }

  std::unique_ptr<FakeAws> aws_;
};

// A manual ticker whose ticks are handed over one at a time: each Tick waits
// until the subscriber took the previous one, so none is dropped.
class Ticker {
 public:
  Ticker() : src_(1), ticker_(core::polytick::NewManual(src_)) {}
  ~Ticker() { ticker_.Stop(); }
  core::polytick::Ticker& Get() { return ticker_; }
  void Tick(core::polytick::Subscriber& sub, core::WallTime t) {
    auto ch = sub.C();
    ASSERT_TRUE(WaitUntil([&] { return ch.Len() == 0; }));
    ticker_.Deliver(t);
    ASSERT_TRUE(WaitUntil([&] { return ch.Len() == 0; }));
  }

 private:
  core::Chan<core::WallTime> src_;
  core::polytick::Ticker ticker_;
};

// Stops the ticker and joins the collector task when a test ends, also when a
// failed assertion returns early: the task uses the test's locals, so the
// failure then shows as a failure, not a crash.
struct StopAtExit {
  Ticker& ticker;
  core::Task& task;
  ~StopAtExit() {
    ticker.Get().Stop();
    task.Join();
  }
};

}  // namespace agents::metricagent::cloudwatch::testing
