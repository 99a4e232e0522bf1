// socks5_test.cc: the SOCKS5 client against a scripted server (what a real
// proxy will not produce: unknown reply codes, odd bound addresses, short
// replies) and the reply parser on corrupt bytes.
#include <gtest/gtest.h>

#include "xnet/testutil/loopback.h"
#include "xnet/base/tcp.h"
#include "xnet/proxy/proxy.h"
#include "xnet/proxy/socks5_wire.h"

namespace xnet::proxy {
namespace {

using testutil::ReadExact;
using testutil::ScriptServer;
using testutil::WriteAll;

// Drives the SOCKS5 client over loopback against a server thread, and feeds the reply parser from
// memory. In most tests socksScript plays the proxy from a few parameters and notes in Seen what
// arrived, while dialVia runs the client on the test thread. Seen has no lock, so a test calls
// Join before it looks at the recorded bytes. Serve can then be called again for another exchange
// on the same port. Expected requests and scripted replies are spelled out byte by byte, so a
// change in framing shows up as a mismatch.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

// What the server saw of one exchange.
struct Seen {
  std::string greeting;  // the methods offered
  std::string auth;      // the whole password request
  std::string request;   // the connect request
};

// Reads the greeting, answers `method`, handles a password step with
// `auth_status`, reads the connect request and sends `reply`.
void socksScript(int fd, Seen* seen, int method, int auth_status, const std::string& reply) {
  // The first two bytes are the version and the number of methods; only the methods themselves are
  // kept. For 5, 2, 0, 2 the count is 2 and seen->greeting becomes {0, 2}.
  std::string head = ReadExact(fd, 2);
  if (head.size() < 2) return;
  // The cast matters wherever a length byte is read: where char is signed, a count of 128 or more
  // would turn negative and then into a huge size_t.
  seen->greeting = ReadExact(fd, static_cast<uint8_t>(head[1]));
  WriteAll(fd, bytes({5, method}));
  // 0xff tells the client that none of its methods is acceptable. The script ends here and Serve
  // closes the connection.
  if (method == 0xff) return;
  if (method == 2) {
    std::string a = ReadExact(fd, 2);
    if (a.size() < 2) return;
    std::string user = ReadExact(fd, static_cast<uint8_t>(a[1]));
    std::string plen = ReadExact(fd, 1);
    // If the stream ended before the password length, plen is empty. Index 0 of an empty
    // std::string reads as a zero character, so this asks for no bytes.
    std::string pass = ReadExact(fd, static_cast<uint8_t>(plen[0]));
    seen->auth = a + user + plen + pass;
    WriteAll(fd, bytes({1, auth_status}));
    // Any status but 0 is a refusal, so no connect request is awaited after it.
    if (auth_status != 0) return;
  }
  std::string req = ReadExact(fd, 4);
  // What is still to come after the four-byte head: the address and two port bytes. An unknown
  // address type leaves this at 0, and only the head is recorded.
  size_t rest = 0;
  if (req.size() == 4) {
    if (req[3] == 1) rest = 4 + 2;
    if (req[3] == 4) rest = 16 + 2;
    if (req[3] == 3) {
      // A host name has its own length byte, which is kept in the recorded request. For
      // "db.internal" it is 11, so 13 more bytes follow and the whole request is 18 bytes.
      std::string n = ReadExact(fd, 1);
      req += n;
      rest = static_cast<uint8_t>(n[0]) + 2;
    }
  }
  seen->request = req + ReadExact(fd, rest);
  // An empty reply sends nothing; the client then sees the stream end when Serve closes the
  // connection.
  WriteAll(fd, reply);
}

const std::string kOkReply = bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x1f, 0x90});

// Serve must have been given a script before this is called, or the connection sits in the listen
// queue with nobody to answer the greeting.
core::Result<ConnPtr> dialVia(ScriptServer& srv, std::optional<Auth> auth, std::string_view target) {
  auto d = SOCKS5("tcp", srv.addr(), std::move(auth), std::make_shared<base::TcpDialer>());
  return d->Dial("tcp", target);
}

// Ports travel high byte first: 443 is 0x01 0xbb and 5432 is 0x15 0x38.
TEST(Socks5Test, RequestBytesAndTunnel) {
  struct Case {
    const char* target;
    std::string request;
  } cases[] = {
      {"10.1.2.3:80", bytes({5, 1, 0, 1, 10, 1, 2, 3, 0, 80})},
      // An IPv4-mapped literal goes as an IPv4 address.
      {"[::ffff:10.1.2.3]:443", bytes({5, 1, 0, 1, 10, 1, 2, 3, 1, 0xbb})},
      {"[2001:db8::1]:5432",
       bytes({5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x15, 0x38})},
      // A host name goes as type 3: the proxy resolves it, not us.
      {"db.internal:5432", bytes({5, 1, 0, 3, 11}) + "db.internal" + bytes({0x15, 0x38})},
  };
  for (const auto& c : cases) {
    ScriptServer srv;
    Seen seen;
    srv.Serve([&](int fd) {
      socksScript(fd, &seen, 0, 0, kOkReply);
      // Sent straight after the reply, so both may reach the client in one piece. A client that
      // read past the ten reply bytes would lose the start of this text.
      WriteAll(fd, "through");
    });
    auto conn = dialVia(srv, std::nullopt, c.target);
    ASSERT_TRUE(conn) << c.target << ": " << conn.error().text();
    char buf[16];
    auto r = (*conn)->Read(buf, sizeof buf);
    ASSERT_TRUE(r);
    EXPECT_EQ(std::string(buf, *r), "through");
    srv.Join();
    EXPECT_EQ(seen.greeting, bytes({0})) << "no user: only method 0";
    EXPECT_EQ(seen.request, c.request) << c.target;
  }
}

TEST(Socks5Test, PasswordStep) {
  ScriptServer srv;
  Seen seen;
  srv.Serve([&](int fd) { socksScript(fd, &seen, 2, 0, kOkReply); });
  auto conn = dialVia(srv, Auth{"alice", "s3cret"}, "10.0.0.1:80");
  ASSERT_TRUE(conn) << conn.error().text();
  srv.Join();
  EXPECT_EQ(seen.greeting, bytes({0, 2}));
  EXPECT_EQ(seen.auth, bytes({1, 5}) + "alice" + bytes({6}) + "s3cret");

  // The server may choose no authentication even when a password is offered.
  srv.Serve([&](int fd) { socksScript(fd, &seen, 0, 0, kOkReply); });
  // The new script is still waiting for a connection at this point, so the reset has to come
  // before the dial, which sets it writing.
  seen = Seen();
  ASSERT_TRUE(dialVia(srv, Auth{"alice", "s3cret"}, "10.0.0.1:80"));
  srv.Join();
  EXPECT_TRUE(seen.auth.empty());

  // A name or password too long to frame is not offered; a proxy that picks
  // the password step anyway gets an error and none of their bytes.
  for (const Auth& a : {Auth{std::string(300, 'u'), "s3cret"}, Auth{"alice", std::string(256, 'p')}}) {
    srv.Serve([&](int fd) { socksScript(fd, &seen, 2, 0, kOkReply); });
    seen = Seen();
    auto conn = dialVia(srv, a, "10.0.0.1:80");
    srv.Join();
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().text(), "proxy: SOCKS5 proxy at " + srv.addr() +
                                       " chose username/password authentication, which was not offered");
    EXPECT_EQ(seen.greeting, bytes({0})) << "only no authentication offered";
    EXPECT_TRUE(seen.auth.empty());
  }
}

// The method and auth_status of a row decide how far the script gets. A refusal code needs only
// the four-byte head: the client reports it without waiting for an address. The texts also tell
// two endings apart: "EOF" when the stream stops before the first byte of a field, "unexpected
// EOF" when it stops inside one. A reply without a port gives the first, one with half a port the
// second.
TEST(Socks5Test, FailuresTable) {
  struct Case {
    const char* name;
    int method;
    int auth_status;
    std::string reply;
    std::string err;  // after "proxy: "; {A} is the proxy address
  } cases[] = {
      {"code 1", 0, 0, bytes({5, 1, 0, 1, 0, 0, 0, 0, 0, 0}), "SOCKS5 proxy at {A} failed to connect: general failure"},
      {"code 2", 0, 0, bytes({5, 2, 0, 1}), "SOCKS5 proxy at {A} failed to connect: connection forbidden"},
      {"code 5", 0, 0, bytes({5, 5, 0, 1}), "SOCKS5 proxy at {A} failed to connect: connection refused"},
      {"code 8", 0, 0, bytes({5, 8, 0, 1}), "SOCKS5 proxy at {A} failed to connect: address type not supported"},
      {"code 9", 0, 0, bytes({5, 9, 0, 1}), "SOCKS5 proxy at {A} failed to connect: unknown error"},
      {"code 255", 0, 0, bytes({5, 255, 0, 1}), "SOCKS5 proxy at {A} failed to connect: unknown error"},
      {"bound type 7", 0, 0, bytes({5, 0, 0, 7, 1, 2, 3, 4, 0, 0}), "got unknown address type 7 from SOCKS5 proxy at {A}"},
      {"bound type 0", 0, 0, bytes({5, 0, 0, 0}), "got unknown address type 0 from SOCKS5 proxy at {A}"},
      {"short head", 0, 0, bytes({5, 0}), "failed to read connect reply from SOCKS5 proxy at {A}: unexpected EOF"},
      {"no reply", 0, 0, "", "failed to read connect reply from SOCKS5 proxy at {A}: EOF"},
      {"no domain length", 0, 0, bytes({5, 0, 0, 3}), "failed to read domain length from SOCKS5 proxy at {A}: EOF"},
      {"short domain", 0, 0, bytes({5, 0, 0, 3, 9}) + "abc", "failed to read address from SOCKS5 proxy at {A}: unexpected EOF"},
      {"short v6", 0, 0, bytes({5, 0, 0, 4, 1, 2, 3}), "failed to read address from SOCKS5 proxy at {A}: unexpected EOF"},
      {"no port", 0, 0, bytes({5, 0, 0, 1, 1, 2, 3, 4}), "failed to read port from SOCKS5 proxy at {A}: EOF"},
      {"half port", 0, 0, bytes({5, 0, 0, 1, 1, 2, 3, 4, 0}), "failed to read port from SOCKS5 proxy at {A}: unexpected EOF"},
      {"no method", 0xff, 0, "", "SOCKS5 proxy at {A} requires authentication"},
      {"bad password", 2, 1, "", "SOCKS5 proxy at {A} rejected username/password"},
  };
  for (const auto& c : cases) {
    ScriptServer srv;
    Seen seen;
    srv.Serve([&](int fd) { socksScript(fd, &seen, c.method, c.auth_status, c.reply); });
    auto conn = dialVia(srv, Auth{"alice", "s3cret"}, "10.0.0.1:80");
    srv.Join();
    ASSERT_FALSE(conn) << c.name;
    std::string want = "proxy: " + c.err;
    // Each err must contain {A}: without it find returns npos and replace throws.
    want.replace(want.find("{A}"), 3, srv.addr());
    EXPECT_EQ(conn.error().text(), want) << c.name;
    // The ended stream is still the ended stream to a caller that asks, not
    // only in the text.
    EXPECT_EQ(conn.error().Is(core::ErrEOF()), want.ends_with(": EOF")) << c.name;
    // Checked in every row, not only the rejected password, because the credentials are given to
    // the dialer each time.
    EXPECT_EQ(conn.error().text().find("s3cret"), std::string::npos);
    EXPECT_EQ(conn.error().text().find("alice"), std::string::npos);
  }
}

TEST(Socks5Test, WrongVersionAndGreetingFailures) {
  ScriptServer srv;
  srv.Serve([&](int fd) {
    // Without credentials the greeting is three bytes: version, a count of one, and method 0. The
    // answer below picks that offered method, so the version is all the client can object to.
    ReadExact(fd, 3);
    WriteAll(fd, bytes({4, 0}));
  });
  auto conn = dialVia(srv, std::nullopt, "10.0.0.1:80");
  srv.Join();
  EXPECT_EQ(conn.error().text(), "proxy: SOCKS5 proxy at " + srv.addr() + " has unexpected version 4");

  // The greeting is read before hanging up because closing a TCP socket with unread input can
  // reset the connection, and the client would then report a reset instead of EOF.
  srv.Serve([&](int fd) { ReadExact(fd, 3); });
  conn = dialVia(srv, std::nullopt, "10.0.0.1:80");
  srv.Join();
  EXPECT_EQ(conn.error().text(),
            "proxy: failed to read greeting from SOCKS5 proxy at " + srv.addr() + ": EOF");
  EXPECT_TRUE(conn.error().Is(core::ErrEOF()));
}

TEST(Socks5Test, TargetAndNetworkChecks) {
  auto d = SOCKS5("tcp", "127.0.0.1:1", std::nullopt, std::make_shared<base::TcpDialer>());
  // The network is checked before the forward dial; otherwise the dial error expected below would
  // appear here too.
  EXPECT_EQ(d->Dial("udp", "h:1").error().text(),
            "proxy: no support for SOCKS5 proxy connections of type udp");
  // The forward dial fails first, and its error comes back unchanged.
  auto refused = d->Dial("tcp", "h:1");
  // Searching with rfind from position 0 makes this a prefix test. The address in the text is the
  // proxy's, not the target's, and the system's reason after it is left open.
  EXPECT_EQ(refused.error().text().rfind("dial tcp 127.0.0.1:1: connect: ", 0), 0u)
      << refused.error().text();

  // The rows sit at the edges: 0 and 65536 lie just outside the usable ports, -1 parses as a
  // number and so fails on range, and 256 characters is one more than a length byte can hold.
  struct Case {
    std::string target;
    std::string err;
  } cases[] = {
      {"nohostport", "address nohostport: missing port in address"},
      {"h:http", "proxy: failed to parse port number: http"},
      {"h:0", "proxy: port number out of range: 0"},
      {"h:65536", "proxy: port number out of range: 65536"},
      {"h:-1", "proxy: port number out of range: -1"},
      {std::string(256, 'x') + ":80", "proxy: destination hostname too long: " + std::string(256, 'x')},
  };
  for (const auto& c : cases) {
    ScriptServer srv;
    Seen seen;
    // Should a dial give up before connecting, Join returns only once the 10 s poll in Serve runs
    // out.
    srv.Serve([&](int fd) { socksScript(fd, &seen, 0, 0, kOkReply); });
    auto conn = dialVia(srv, std::nullopt, c.target);
    srv.Join();
    ASSERT_FALSE(conn) << c.target;
    EXPECT_EQ(conn.error().text(), c.err);
  }
}

// Keeps the read deadline the SOCKS5 client gives the proxy connection.
class DeadlineSpy final : public Dialer {
 public:
  struct Conn final : public base::Conn {
    Conn(ConnPtr in, std::optional<core::SteadyTime>* seen) : in_(std::move(in)), seen_(seen) {}
    core::Result<size_t> Read(char* p, size_t n) override { return in_->Read(p, n); }
    core::Status Write(const char* p, size_t n) override { return in_->Write(p, n); }
    core::Status Close() override { return in_->Close(); }
    void SetReadDeadline(std::optional<core::SteadyTime> d) override {
      // Clearing the deadline is passed on to the real connection but does not erase the recorded
      // value, so the test can still read it after the dial has ended.
      if (d) *seen_ = d;
      in_->SetReadDeadline(d);
    }
    void SetWriteDeadline(std::optional<core::SteadyTime> d) override { in_->SetWriteDeadline(d); }
    ConnPtr in_;
    // Points into the DeadlineSpy that dialed, so the spy must outlive its connections.
    std::optional<core::SteadyTime>* seen_;
  };
  core::Result<ConnPtr> DialContext(const core::Context& ctx, std::string_view network,
                                    std::string_view address) override {
    auto c = base::TcpDialer().DialContext(ctx, network, address);
    if (!c) return c.error();
    return ConnPtr(std::make_unique<Conn>(std::move(*c), &deadline));
  }
  std::optional<core::SteadyTime> deadline;
};

// A proxy that takes the connection and never answers holds the caller no
// longer than the caller's own deadline, not the handshake's 30 s.
TEST(Socks5Test, SilentProxyEndsAtTheCallersDeadline) {
  int port = 0;
  int fd = testutil::ListenOnLoopback(&port);  // never accepted: the kernel queues and says nothing
  auto spy = std::make_shared<DeadlineSpy>();
  auto d = SOCKS5("tcp", "127.0.0.1:" + std::to_string(port), std::nullopt, spy);
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::milliseconds(200));
  // The kernel completes the TCP connection from the listen queue, so the forward dial succeeds
  // and the wait falls in the handshake.
  auto conn = d->DialContext(ctx, "tcp", "10.0.0.1:80");
  cancel();
  ::close(fd);
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().Is(core::ErrTimeout())) << conn.error().text();
  // A recorded value shows that the limit was set on the connection itself, which is what ends a
  // blocked read.
  ASSERT_TRUE(spy->deadline.has_value());
  EXPECT_LE(*spy->deadline, *ctx.Deadline());
}

TEST(Socks5WireTest, ReplyParserConsumesExactlyTheReply) {
  struct Case {
    std::string in;
    bool ok;
    // Bytes the parser may take: the head, the address and the port. An IPv4 reply is 4 + 4 + 2 =
    // 10, leaving "extra" unread; an empty host name gives 4 + 1 + 0 + 2 = 7; IPv6 gives 4 + 16 +
    // 2 = 22. That IPv6 row starts with 0 and still passes, so the parser does not insist on
    // version 5. An unknown type stops after the head, at 4.
    size_t consumed;
  } cases[] = {
      {bytes({5, 0, 0, 1, 1, 2, 3, 4, 0, 80}) + "extra", true, 10},
      {bytes({5, 0, 0, 3, 0, 0, 80}), true, 7},
      {bytes({5, 0, 0, 3, 3}) + "abc" + bytes({0, 80}), true, 10},
      {bytes({0, 0, 0, 4}) + std::string(16, '\0') + bytes({0, 1}), true, 22},
      {bytes({5, 0, 0, 2, 0, 0}), false, 4},
  };
  for (const auto& c : cases) {
    MemoryReader r(reinterpret_cast<const uint8_t*>(c.in.data()), c.in.size());
    auto st = ReadConnectReply(r, "p:1");
    EXPECT_EQ(st.ok(), c.ok);
    EXPECT_EQ(r.consumed(), c.consumed);
  }
  // Every truncation of a valid reply fails; none reads past the end.
  std::string full = bytes({5, 0, 0, 3, 5}) + "hello" + bytes({1, 2});
  // The full reply is 4 + 1 + 5 + 2 = 12 bytes, so n runs from 0 to 11 and cuts it inside the
  // head, before the length, within the name and in the port.
  for (size_t n = 0; n < full.size(); ++n) {
    MemoryReader r(reinterpret_cast<const uint8_t*>(full.data()), n);
    EXPECT_FALSE(ReadConnectReply(r, "p:1")) << n;
  }
}

}  // namespace
}  // namespace xnet::proxy
