// harness.h: a fake service started once per test suite, trusted by the
// process-wide transport, with the API base URL pointing at it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api-client/client.h"
#include "testlib/fakeservice/fake_service.h"
#include "xnet/transport.h"
#include "xnet/trust.h"

namespace api_client::testing {

using testlib::fakeservice::Answer;
using testlib::fakeservice::FakeService;
using testlib::fakeservice::Recorded;

// Collects the client's warnings.
class RecordingLogger : public Logger {
 public:
  void WarnLine(std::string_view line) override {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class ApiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto svc = FakeService::Start();
    ASSERT_TRUE(svc.ok()) << svc.error().text();
    service_ = std::move(*svc).release();
    auto roots = xnet::RootStore::FromPEM(service_->CaPem());
    ASSERT_TRUE(roots.ok()) << roots.error().text();
    xnet::TransportOptions opts;
    opts.tls.roots = *roots;
    xnet::SetDefaultTransport(std::make_shared<xnet::Transport>(opts));
    SetApiUri(service_->BaseUrl());
  }
  static void TearDownTestSuite() {
    xnet::SetDefaultTransport(nullptr);
    SetApiUri(std::string(kDefaultApiUri));
    delete service_;
    service_ = nullptr;
  }
  void SetUp() override {
    service_->Reset();
    client_ = NewClient("tok-123");
  }

  FakeService& svc() { return *service_; }
  Client& api() { return *client_; }

  static inline FakeService* service_ = nullptr;
  std::shared_ptr<Client> client_;
};

// The base path of every request as the service sees it.
inline std::string apiPath(std::string_view rest) { return "/api/v2" + std::string(rest); }

// Runs every endpoint operation that sends a request against `svc` and checks
// what arrived (method, target, headers, body, traffic key). Used directly
// and through each proxy.
void RunEndpointTable(FakeService& svc, Client& api);

}  // namespace api_client::testing
