// proxy_test.cc: the same endpoint calls through the real HTTP proxy
// (tinyproxy) and the real SOCKS5 servers (dante) of the proxy fixture, set
// up by NetSetup exactly as the agent does it.
//
// Needs RR_HTTP_PROXY_PORT, RR_SOCKS_NOAUTH_PORT and, for the authenticating
// server, RR_SOCKS_AUTH_PORT, RR_SOCKS_USER, RR_SOCKS_PASS (scripts/pg-fixture);
// skipped without them unless RR_REQUIRE_FIXTURE=1.
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "harness.h"
#include "testlib/fixture/fixture.h"
#include "xnet/netsetup.h"

namespace api_client::testing {
namespace {

FakeService* g_service = nullptr;

// The process trusts the fake service's CA through SSL_CERT_FILE, which the
// system trust store reads once: it must be set before any transport exists.
class TrustFakeService : public ::testing::Environment {
 public:
  void SetUp() override {
    auto svc = FakeService::Start();
    ASSERT_TRUE(svc.ok()) << svc.error().text();
    g_service = svc->release();
    ::setenv("SSL_CERT_FILE", g_service->CaFile().c_str(), 1);
    SetApiUri(g_service->BaseUrl());
  }
  void TearDown() override {
    xnet::SetDefaultTransport(nullptr);
    delete g_service;
  }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new TrustFakeService);

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

#define NEED_ENV(var) RR_NEED_FIXTURE(var)

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_service->Reset();
    client_ = NewClient("tok-123");
  }
  void runThrough(const std::string& proxy_choice) {
    auto st = xnet::NetSetup(proxy_choice, /*use_embedded_roots=*/false, /*skip_verify=*/false);
    ASSERT_TRUE(st.ok()) << st.error().text();
    RunEndpointTable(*g_service, *client_);
  }
  std::shared_ptr<Client> client_;
};

TEST_F(ProxyTest, Direct) { runThrough(""); }

TEST_F(ProxyTest, ThroughTinyproxy) {
  NEED_ENV("RR_HTTP_PROXY_PORT");
  runThrough("http://127.0.0.1:" + env("RR_HTTP_PROXY_PORT"));
  // The proxy saw the tunnels to the service.
  std::ifstream log(env("RR_FIXTURE_DIR") + "/proxies/tinyproxy.out");
  if (log) {
    std::stringstream text;
    text << log.rdbuf();
    EXPECT_NE(text.str().find("CONNECT " + g_service->HostPort()), std::string::npos);
  }
}

TEST_F(ProxyTest, ThroughDanteWithoutAuth) {
  NEED_ENV("RR_SOCKS_NOAUTH_PORT");
  runThrough("socks5://127.0.0.1:" + env("RR_SOCKS_NOAUTH_PORT"));
}

TEST_F(ProxyTest, ThroughDanteWithAuth) {
  NEED_ENV("RR_SOCKS_AUTH_PORT");
  runThrough("socks5://" + env("RR_SOCKS_USER") + ":" + env("RR_SOCKS_PASS") + "@127.0.0.1:" +
             env("RR_SOCKS_AUTH_PORT"));
}

// The control: with the proxy setting pointing at nothing, nothing reaches
// the service, so the passes above did go through their proxies.
TEST_F(ProxyTest, DeadProxyFails) {
  auto dead = FakeService::Start(testlib::fakeservice::Options{/*tls=*/false});
  ASSERT_TRUE(dead.ok());
  std::string port = std::to_string((*dead)->port());
  dead->reset();
  for (std::string choice : {"http://127.0.0.1:" + port, "socks5://127.0.0.1:" + port}) {
    ASSERT_TRUE(xnet::NetSetup(choice, false, false).ok());
    Reply r = client_->Ping.Ping();
    EXPECT_FALSE(r.ok()) << choice;
  }
  EXPECT_EQ(g_service->RequestCount(), 0u);
}

}  // namespace
}  // namespace api_client::testing
