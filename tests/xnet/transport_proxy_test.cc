// transport_proxy_test.cc: the process-wide transport through real proxies on
// loopback (a SOCKS5 server with and without authentication, an HTTP proxy)
// and through a scripted SOCKS5 server that resolves names only itself.
#include <poll.h>

#include <functional>
#include <mutex>
#include <tuple>

#include <gtest/gtest.h>

#include "xnet/base/tcp.h"
#include "xnet/netsetup.h"
#include "xnet/proxy/proxy.h"
#include "xnet/testutil/httpserver.h"
#include "xnet/testutil/loopback.h"
#include "xnet/testutil/pki.h"
#include "xnet/transport.h"

namespace xnet {

extern testutil::PKI g_pki;  // transport_test.cc: the CA is trusted through SSL_CERT_FILE

namespace {

using namespace std::chrono_literals;
using testutil::FixtureEnv;
using testutil::HttpServer;
using testutil::ReadExact;
using testutil::ScriptServer;
using testutil::WriteAll;

core::Result<std::unique_ptr<Response>> get(const std::string& url) {
  auto req = NewRequest(core::Context::Background(), "GET", url);
  if (!req) return req.error();
  return DefaultClient().Do(std::move(*req));
}

std::string socksURL(const std::string& user, const std::string& pass) {
  return "socks5://" + user + ":" + pass + "@127.0.0.1:" + FixtureEnv("RR_SOCKS_AUTH_PORT");
}

class ProxyTransportTest : public ::testing::Test {
 protected:
  void TearDown() override { ASSERT_TRUE(NetSetup("", false, false)); }
};

TEST_F(ProxyTransportTest, HttpsThroughAuthenticatingSocks5) {
  XNET_NEED_FIXTURE("RR_SOCKS_AUTH_PORT");
  HttpServer s(g_pki.cert, g_pki.key);
  std::string peer;
  s.srv().Get("/x", [&](const httplib::Request& req, httplib::Response& res) {
    peer = req.remote_addr;
    res.set_content("via socks", "text/plain");
  });
  s.Start();
  ASSERT_TRUE(NetSetup(socksURL(FixtureEnv("RR_SOCKS_USER"), FixtureEnv("RR_SOCKS_PASS")), false, false));
  auto r = get(s.URL("/x"));  // https://localhost:PORT: the name goes to the proxy
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)->status_code, 200);
  EXPECT_EQ(*(*r)->ReadAll(1 << 20), "via socks");
  EXPECT_EQ(peer, "127.0.0.1");
}

TEST_F(ProxyTransportTest, WrongSocksPasswordIsRejected) {
  XNET_NEED_FIXTURE("RR_SOCKS_AUTH_PORT");
  HttpServer s(g_pki.cert, g_pki.key);
  s.Start();
  ASSERT_TRUE(NetSetup(socksURL(FixtureEnv("RR_SOCKS_USER"), "wrong-pw-123"), false, false));
  auto r = get(s.URL("/x"));
  ASSERT_FALSE(r);
  std::string proxy = "127.0.0.1:" + FixtureEnv("RR_SOCKS_AUTH_PORT");
  EXPECT_EQ(r.error().text(), "Get \"" + s.URL("/x") + "\": proxy: SOCKS5 proxy at " + proxy +
                                  " rejected username/password");
  EXPECT_EQ(r.error().text().find("wrong-pw-123"), std::string::npos);
}

TEST_F(ProxyTransportTest, ClosedTargetPortThroughSocks5) {
  XNET_NEED_FIXTURE("RR_SOCKS_AUTH_PORT");
  int port;
  {
    HttpServer gone;
    gone.Start();
    port = gone.port();
  }
  ASSERT_TRUE(NetSetup(socksURL(FixtureEnv("RR_SOCKS_USER"), FixtureEnv("RR_SOCKS_PASS")), false, false));
  auto r = get("http://127.0.0.1:" + std::to_string(port) + "/");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().ends_with("failed to connect: connection refused")) << r.error().text();
}

// Copies bytes both ways between two sockets until either side closes.
void relay(int a, int b) {
  char buf[16384];
  for (;;) {
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    if (poll(p, 2, 5000) <= 0) return;
    for (int i = 0; i < 2; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP))) continue;
      ssize_t n = read(p[i].fd, buf, sizeof buf);
      if (n <= 0) return;
      WriteAll(i == 0 ? b : a, std::string(buf, n));
    }
  }
}

TEST_F(ProxyTransportTest, HostNamesGoToTheSocksProxyUnresolved) {
  // The scripted proxy maps a name that no resolver knows to the local test
  // server: the request succeeds only if the name travels as address type 3.
  HttpServer s;
  std::string seen_host;
  s.srv().Get("/n", [&](const httplib::Request& req, httplib::Response& res) {
    seen_host = req.get_header_value("Host");
    res.set_content("named", "text/plain");
  });
  s.Start();
  ScriptServer socks;
  std::string request;
  socks.Serve([&](int fd) {
    ReadExact(fd, 3);  // 5, 1, 0
    WriteAll(fd, std::string("\x05\x00", 2));
    request = ReadExact(fd, 5);
    if (request.size() < 5 || request[3] != 3) return;
    request += ReadExact(fd, static_cast<uint8_t>(request[4]) + 2);
    WriteAll(fd, std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x00", 10));
    auto up = base::DialTCP("tcp", "127.0.0.1:" + std::to_string(s.port()), {});
    if (!up) return;
    int ufd = (*up)->ReleaseFd();
    relay(fd, ufd);
    close(ufd);
  });
  ASSERT_TRUE(NetSetup("socks5://" + socks.addr(), false, false));
  std::string url = "http://backend.rr-test.invalid:" + std::to_string(s.port()) + "/n";
  auto r = get(url);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*(*r)->ReadAll(1024), "named");
  (*r)->Close();
  NetSetup("", false, false).ok();  // drops the kept connection so the relay ends
  socks.Join();
  std::string name = "backend.rr-test.invalid";
  ASSERT_GE(request.size(), 5 + name.size());
  EXPECT_EQ(request[3], 3);
  EXPECT_EQ(request.substr(5, name.size()), name);
  EXPECT_EQ(seen_host, "backend.rr-test.invalid:" + std::to_string(s.port()));
}

TEST_F(ProxyTransportTest, PlainHttpThroughTinyproxyCarriesVia) {
  XNET_NEED_FIXTURE("RR_HTTP_PROXY_PORT");
  HttpServer s;
  std::string via;
  s.srv().Get("/via", [&](const httplib::Request& req, httplib::Response& res) {
    via = req.get_header_value("Via");
    res.set_content("proxied", "text/plain");
  });
  s.Start();
  ASSERT_TRUE(NetSetup("http://127.0.0.1:" + FixtureEnv("RR_HTTP_PROXY_PORT"), false, false));
  auto r = get(s.URL("/via"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*(*r)->ReadAll(1024), "proxied");
  EXPECT_NE(via.find("rr-tinyproxy"), std::string::npos) << "Via: " << via;
}

TEST_F(ProxyTransportTest, HttpsIsTunnelledThroughTinyproxy) {
  XNET_NEED_FIXTURE("RR_HTTP_PROXY_PORT");
  HttpServer s(g_pki.cert, g_pki.key);
  std::string via = "unset";
  s.srv().Get("/t", [&](const httplib::Request& req, httplib::Response& res) {
    via = req.get_header_value("Via");
    res.set_content("tunnelled", "text/plain");
  });
  s.Start();
  ASSERT_TRUE(NetSetup("http://127.0.0.1:" + FixtureEnv("RR_HTTP_PROXY_PORT"), false, false));
  auto r = get(s.URL("/t"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*(*r)->ReadAll(1024), "tunnelled");
  EXPECT_EQ(via, "") << "a tunnel: the proxy never sees the request";
  EXPECT_EQ((*r)->header.Get("Via"), "");
}

// Records the context a dial is given, and fails the dial.
class ContextSpy final : public base::Dialer {
 public:
  core::Result<base::ConnPtr> DialContext(const core::Context& ctx, std::string_view, std::string_view) override {
    std::lock_guard lk(mu);
    dialed = true;
    deadline = ctx.Deadline();
    return core::Error("spy: no connection");
  }
  std::mutex mu;
  bool dialed = false;
  std::optional<core::SteadyTime> deadline;
};

// A SOCKS5 proxy that takes the connection and says nothing held a request
// for the handshake's 30 s whatever the request's own limit: the transport
// dialed without the request's context, so no deadline reached the proxy
// dialer. The dial (the proxy's own included) now carries the request's
// deadline or the client's time limit, whichever comes first.
TEST_F(ProxyTransportTest, SocksDialCarriesTheRequestsDeadline) {
  struct Row {
    const char* what;
    core::Duration ctx_limit;     // 0: a context without a deadline
    core::Duration client_limit;  // 0: none
  } rows[] = {
      {"the request's context", 5s, 0s},
      {"the client's time limit", 0s, 5s},
      {"the client's limit before the context's", 50s, 5s},
      {"the context's before the client's limit", 5s, 50s},
  };
  for (const auto& r : rows) {
    auto spy = std::make_shared<ContextSpy>();
    TransportOptions o;
    o.dial = proxy::SOCKS5("tcp", "127.0.0.1:1080", std::nullopt, spy);  // the spy never connects
    Client client{std::make_shared<Transport>(o), r.client_limit};
    auto before = std::chrono::steady_clock::now();
    core::Context ctx = core::Context::Background();
    std::function<void()> cancel = [] {};
    if (r.ctx_limit > 0s) std::tie(ctx, cancel) = core::WithTimeout(ctx, r.ctx_limit);
    auto req = NewRequest(ctx, "GET", "http://backend.rr-test.invalid/x");
    ASSERT_TRUE(req);
    auto resp = client.Do(std::move(*req));
    auto after = std::chrono::steady_clock::now();
    cancel();
    EXPECT_FALSE(resp) << r.what;
    std::lock_guard lk(spy->mu);
    ASSERT_TRUE(spy->dialed) << r.what;
    ASSERT_TRUE(spy->deadline.has_value()) << r.what << ": the dial had no deadline";
    EXPECT_GE(*spy->deadline, before + 5s) << r.what;
    EXPECT_LE(*spy->deadline, after + 5s) << r.what;
  }
}

}  // namespace
}  // namespace xnet
