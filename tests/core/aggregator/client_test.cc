// client_test.cc: the transport rules of NewClient, the UDP client against a
// local sink, the in-memory client and the Unix stream client.
#include "core/aggregator/client.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/panic.h"
#include "testlib/aggrsink/sink.h"
#include "xnet/base/unix.h"

namespace core::aggregator {
namespace {

TEST(Client, NetworkRules) {
  // The in-memory client, whatever the network (even an unknown one).
  for (std::string_view net : {"auto", "udp", "unix", "tcp"}) {
    auto c = NewClient(net, kDummyAddress);
    ASSERT_TRUE(c) << net;
    EXPECT_EQ((*c)->Addr(), "dummy");
    EXPECT_TRUE((*c)->IsPacketOriented());
  }
  // A Unix-domain address is refused at once, by identity.
  for (auto [net, addr] : {std::pair{"auto", "/run/x/agg.sock"}, std::pair{"unix", "agg.sock"}}) {
    auto c = NewClient(net, addr);
    ASSERT_FALSE(c) << addr;
    EXPECT_TRUE(c.error().Is(ErrSocketTypeNotSupported()));
    EXPECT_EQ(c.error().text(), "socket type not supported by OS");
  }
  // Bad addresses fail locally, without a lookup.
  for (std::string_view bad : {"127.0.0.1", "127.0.0.1:70000", "127.0.0.1:x", ":"}) {
    EXPECT_FALSE(NewClient("auto", bad)) << bad;
  }
  try {
    (void)NewClient("tcp", "127.0.0.1:8034");
    FAIL() << "no panic";
  } catch (const PanicError& e) {
    EXPECT_STREQ(e.what(), "unsupported network type: tcp");
  }
}

TEST(Client, UdpDatagramsReachTheSink) {
  auto sink = testlib::aggrsink::UdpSink::Listen(testlib::aggrsink::Protocol::kText);
  ASSERT_TRUE(sink);
  for (std::string_view net : {"auto", "udp", "udp4"}) {
    auto c = NewClient(net, (*sink)->Addr());
    ASSERT_TRUE(c) << net << ": " << c.error().text();
    EXPECT_EQ((*c)->Addr(), (*sink)->Addr());
    EXPECT_TRUE((*c)->IsPacketOriented());
    auto n = (*c)->Write("a 1 g\n");
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 6u);
    (*c)->Reset();  // nothing for a packet client
    EXPECT_TRUE((*c)->Close());
    EXPECT_FALSE((*c)->Write("x"));  // closed
  }
  auto got = (*sink)->WaitDatagrams(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].bytes, "a 1 g\n");
  EXPECT_TRUE((*sink)->Errors().empty());
  // "localhost" resolves from the hosts file (IPv4 only, so no other
  // source is asked); the probe of an empty datagram succeeds with no
  // listener at all.
  auto c = NewClient("udp4", "localhost:9");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_TRUE((*c)->Write(""));
}

// An address of both families resolves IPv6 first ("localhost" with its
// "::1" line; here no host at all, which the resolver answers with ::1 and
// then 127.0.0.1): the IPv4 listener must get the datagrams, since an
// unconnected UDP socket sends into an unused IPv6 port without an error.
TEST(Client, BothFamiliesPreferIPv4) {
  auto sink = testlib::aggrsink::UdpSink::Listen(testlib::aggrsink::Protocol::kText);
  ASSERT_TRUE(sink);
  const std::string port = (*sink)->Addr().substr((*sink)->Addr().rfind(':') + 1);
  struct Case {
    std::string_view network;
    std::string address;
    std::string want;  // Addr() of the client
    bool reaches_sink;
  };
  const Case cases[] = {
      {"auto", ":" + port, "127.0.0.1:" + port, true},
      {"udp", ":" + port, "127.0.0.1:" + port, true},
      {"udp4", ":" + port, "127.0.0.1:" + port, true},
      {"udp6", ":" + port, "[::1]:" + port, false},      // asked for IPv6: stays IPv6
      {"udp", "[::1]:" + port, "[::1]:" + port, false},  // an IPv6 literal is kept
  };
  size_t expected = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.network) + " " + c.address);
    auto cl = NewClient(c.network, c.address);
    if (!cl && c.want.starts_with("[")) continue;  // no IPv6 on this host
    ASSERT_TRUE(cl) << cl.error().text();
    EXPECT_EQ((*cl)->Addr(), c.want);
    EXPECT_TRUE((*cl)->Write("a 1 g\n"));
    if (c.reaches_sink) ++expected;
  }
  EXPECT_EQ((*sink)->WaitDatagrams(expected).size(), expected);
}

TEST(Client, DummyBuffer) {
  auto c = NewClient("auto", kDummyAddress);
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->Write("a"));
  ASSERT_TRUE((*c)->Write("b\n"));
  ASSERT_TRUE((*c)->Write(""));
  EXPECT_EQ(DummyBuffer(), "a\nb\n");
  auto d = NewClient("udp", kDummyAddress);  // a new one empties it
  EXPECT_EQ(DummyBuffer(), "");
}

TEST(Client, UnixStream) {
  std::string path = "/tmp/rr-aggr-" + std::to_string(::getpid()) + ".sock";
  auto c = UnixClient(path);
  EXPECT_FALSE(c->IsPacketOriented());
  EXPECT_EQ(c->Addr(), path);
  auto w = c->Write("x");
  ASSERT_FALSE(w);  // nobody listens
  EXPECT_EQ(w.error().text(), "UnixClient.Write: cannot connect");

  auto l = xnet::base::UnixListener::Listen(path);
  ASSERT_TRUE(l);
  ASSERT_TRUE(c->Write("frame"));
  auto conn = (*l)->Accept(core::Context::Background());
  ASSERT_TRUE(conn);
  char buf[16];
  auto n = (*conn)->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "frame");

  EXPECT_TRUE(c->Close());
  EXPECT_EQ(c->Addr(), "<nil>");
  w = c->Write("x");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text(), "UnixClient.Write: closed");
}

}  // namespace
}  // namespace core::aggregator
