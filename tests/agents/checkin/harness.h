// harness.h: what the reporting tasks' tests share: a plain-HTTP fake
// service with the API base URL pointing at it, a log capture, and waiting
// for a condition that another task makes true.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api-client/client.h"
#include "core/clock.h"
#include "core/keep.h"
#include "log/log.h"
#include "testlib/fakeservice/fake_service.h"
#include "testlib/logcapture/log_capture.h"
#include "testlib/wait/wait_until.h"

namespace agents::testing {

using testlib::fakeservice::Answer;
using testlib::fakeservice::FakeService;
using testlib::fakeservice::Recorded;

using testlib::WaitUntil;

// A fake clock that outlives every task a test leaves behind (a watchdog on
// its last wake-up, an abandoned send): tasks may still touch it after the
// test body ends.
inline core::FakeClock& LeakedFakeClock(
    core::WallTime start = core::WallTime(std::chrono::seconds(1'700'000'000))) {
  return *core::KeepForever(new core::FakeClock(start));
}

using testlib::LogCapture;

// A plain-HTTP fake service per test, with a client on it.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testlib::fakeservice::Options o;
    o.tls = false;
    auto svc = FakeService::Start(o);
    ASSERT_TRUE(svc.ok()) << svc.error().text();
    svc_ = std::move(*svc);
    api_client::SetApiUri(svc_->BaseUrl());
    client_ = api_client::NewClient("tok-123");
  }
  void TearDown() override { api_client::SetApiUri(std::string(api_client::kDefaultApiUri)); }

  // Requests whose path ends with the suffix.
  std::vector<Recorded> RequestsTo(std::string_view suffix) const {
    std::vector<Recorded> out;
    for (auto& r : svc_->Requests()) {
      if (r.path.size() >= suffix.size() &&
          r.path.compare(r.path.size() - suffix.size(), suffix.size(), suffix) == 0) {
        out.push_back(r);
      }
    }
    return out;
  }
  bool WaitForRequestsTo(std::string_view suffix, size_t n) {
    return WaitUntil([&] { return RequestsTo(suffix).size() >= n; });
  }

  std::unique_ptr<FakeService> svc_;
  std::shared_ptr<api_client::Client> client_;
};

}  // namespace agents::testing
