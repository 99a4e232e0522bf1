// socks5_dante_test.cc: the SOCKS5 client against a real SOCKS server on
// loopback (scripts/fixtures.d/30-proxies), with and without authentication.
#include <gtest/gtest.h>

#include "xnet/testutil/loopback.h"
#include "xnet/base/tcp.h"
#include "xnet/proxy/proxy.h"

namespace xnet::proxy {
namespace {

using testutil::FixtureEnv;
using testutil::ReadExact;
using testutil::ScriptServer;
using testutil::WriteAll;

std::string authAddr() { return "127.0.0.1:" + FixtureEnv("RR_SOCKS_AUTH_PORT"); }
std::string noAuthAddr() { return "127.0.0.1:" + FixtureEnv("RR_SOCKS_NOAUTH_PORT"); }

// An echo of one line through the tunnel proves the stream reaches the target.
void expectEcho(core::Result<ConnPtr>& conn, ScriptServer& target) {
  ASSERT_TRUE(conn) << conn.error().text();
  ASSERT_TRUE((*conn)->Write("hello\n", 6));
  std::string got;
  char buf[16];
  while (got.size() < 6) {
    auto r = (*conn)->Read(buf, sizeof buf);
    ASSERT_TRUE(r) << r.error().text();
    got.append(buf, *r);
  }
  EXPECT_EQ(got, "hello\n");
  (void)(*conn)->Close();
  target.Join();
}

void serveEcho(ScriptServer& target) {
  target.Serve([](int fd) { WriteAll(fd, ReadExact(fd, 6)); });
}

TEST(Socks5DanteTest, UserPasswordTunnel) {
  XNET_NEED_FIXTURE("RR_SOCKS_AUTH_PORT");
  ScriptServer target;
  serveEcho(target);
  auto d = SOCKS5("tcp", authAddr(), Auth{FixtureEnv("RR_SOCKS_USER"), FixtureEnv("RR_SOCKS_PASS")},
                  std::make_shared<base::TcpDialer>());
  auto conn = d->Dial("tcp", target.addr());
  expectEcho(conn, target);
}

TEST(Socks5DanteTest, HostNameTargetIsResolvedByTheProxy) {
  XNET_NEED_FIXTURE("RR_SOCKS_NOAUTH_PORT");
  ScriptServer target;
  serveEcho(target);
  auto d = SOCKS5("tcp", noAuthAddr(), std::nullopt, std::make_shared<base::TcpDialer>());
  auto conn = d->Dial("tcp", "localhost:" + std::to_string(target.port()));
  expectEcho(conn, target);
}

TEST(Socks5DanteTest, WrongPasswordIsRejected) {
  XNET_NEED_FIXTURE("RR_SOCKS_AUTH_PORT");
  auto d = SOCKS5("tcp", authAddr(), Auth{FixtureEnv("RR_SOCKS_USER"), "not-the-password"},
                  std::make_shared<base::TcpDialer>());
  auto conn = d->Dial("tcp", "127.0.0.1:9");
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().text(), "proxy: SOCKS5 proxy at " + authAddr() + " rejected username/password");
  EXPECT_EQ(conn.error().text().find("not-the-password"), std::string::npos);
}

TEST(Socks5DanteTest, NoCredentialsWhereRequired) {
  XNET_NEED_FIXTURE("RR_SOCKS_AUTH_PORT");
  auto d = SOCKS5("tcp", authAddr(), std::nullopt, std::make_shared<base::TcpDialer>());
  auto conn = d->Dial("tcp", "127.0.0.1:9");
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().text(), "proxy: SOCKS5 proxy at " + authAddr() + " requires authentication");
}

TEST(Socks5DanteTest, ClosedTargetPortGivesTheRefusedReply) {
  XNET_NEED_FIXTURE("RR_SOCKS_NOAUTH_PORT");
  auto d = SOCKS5("tcp", noAuthAddr(), std::nullopt, std::make_shared<base::TcpDialer>());
  // A port nothing listens on: bound, never listened, released.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  close(fd);
  auto conn = d->Dial("tcp", "127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().text(),
            "proxy: SOCKS5 proxy at " + noAuthAddr() + " failed to connect: connection refused");
}

}  // namespace
}  // namespace xnet::proxy
