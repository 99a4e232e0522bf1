// harness.h: what the connect-loop tests share: a plain-HTTP fake service
// with a client on it, private check-in and feature tables, a fake clock, a
// call counter of their own, and the loop run on a task of its own when a
// test has to move the clock while it waits.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents/checkin/harness.h"
#include "agents/features/features.h"
#include "testlib/tempdir/temp_dir.h"
#include "agents/metricagent/connect/connect.h"
#include "core/latch.h"
#include "core/task.h"

namespace agents::metricagent::connect {

using agents::testing::Answer;
using agents::testing::LogCapture;
using agents::testing::Recorded;
using agents::testing::WaitUntil;

// A file of `text` in a folder of the test process, removed when it exits.
// A death test's child (run again from the start, leaving through _exit)
// writes into its parent's folder, so nothing of it outlives the parent.
inline std::string tempFile(const std::string& text) {
  const bool child = !GTEST_FLAG_GET(internal_run_death_test).empty();
  const std::string dir = "/tmp/h11-connect-" + std::to_string(child ? ::getppid() : ::getpid());
  if (!child && ::mkdir(dir.c_str(), 0700) == 0) testlib::RemoveAtExit(dir);
  std::string path = dir + "/XXXXXX";
  int fd = mkstemp(path.data());
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  return path;
}

class LoopTest : public agents::testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    feature_ = registry_.Register("DB Connection", "DB Connection");
    checkins_.Setup("ri-rizar-oreruru", "1.0", "build 1", client_);
    settings_.host_id = 42;
    settings_.api = client_;
    settings_.db_feature = feature_;
    settings_.checkins = &checkins_;
    settings_.clock = &clock_;
    settings_.uptime = [this] { return uptime_.load(); };
    settings_.calls = &calls_;
    settings_.start_task = [this](std::function<void()> fn) {
      std::lock_guard lk(tasks_mu_);
      side_tasks_.push_back(core::StartTask("connectCheckin", std::move(fn)));
    };
  }
  void TearDown() override {
    if (task_.Joinable()) join();
    std::lock_guard lk(tasks_mu_);
    for (auto& t : side_tasks_) t.Join();
    for (auto& f : files_) unlink(f.c_str());
    ServiceTest::TearDown();
  }
  std::string credsFile(const std::string& text) {
    files_.push_back(tempFile(text));
    return files_.back();
  }
  // The feature's stored state as the registry publishes it.
  api_client::AgentFeature feature() const { return registry_.Records().at(0); }
  std::vector<core::Json> asserts() const {
    std::vector<core::Json> out;
    for (auto& r : RequestsTo("/asserts/asserts")) out.push_back(r.BodyJson());
    return out;
  }

  // Runs the loop on a task; Done() is set when it returns.
  void start(Connector& c, CredsPtr fallback = nullptr) {
    task_ = core::StartTask("connectTest", [this, &c, fallback] {
      result_ = ConnectToDB(c, settings_, fallback, quit_);
      done_.Set();
    });
  }
  void join() {
    ASSERT_TRUE(WaitUntil([&] { return done_.IsSet(); })) << "the loop did not return";
    task_.Join();
  }
  // Waits until the loop sleeps on the clock, then moves it by d.
  void advanceWhenWaiting(core::Duration d) {
    ASSERT_TRUE(WaitUntil([&] { return clock_.PendingTimers() > 0; })) << "the loop is not waiting";
    clock_.Advance(d);
  }

  core::FakeClock& clock_ = agents::testing::LeakedFakeClock();
  checkin::Table checkins_{clock_};
  features::Registry registry_{clock_};
  std::shared_ptr<features::Feature> feature_;
  std::atomic<uint64_t> calls_{0};
  std::atomic<uint32_t> uptime_{10};
  Settings settings_;
  Quit quit_{1};
  Result result_;
  core::Latch done_;
  core::Task task_;
  std::vector<std::string> files_;
  std::mutex tasks_mu_;
  std::vector<core::Task> side_tasks_;
};

}  // namespace agents::metricagent::connect
