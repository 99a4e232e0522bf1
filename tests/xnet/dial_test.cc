// dial_test.cc: Dial, the wrapped connection's deadlines, timeouts, log lines
// and open-connection count, on loopback and against a real PostgreSQL.
#include "xnet/dial.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "core/error.h"
#include "testlib/nothreads/no_threads.h"
#include "xnet/base/tcp.h"
#include "xnet/testutil/logcapture.h"
#include "xnet/testutil/loopback.h"

namespace xnet {
namespace {

using namespace std::chrono_literals;
using testutil::LogCapture;
using testutil::ScriptServer;

// A connection that records deadline calls and answers reads from a script.
struct FakeConn : base::Conn {
  core::Result<size_t> Read(char*, size_t n) override {
    if (timeout_next) return core::ErrTimeout().WrapAs("read tcp fake: i/o timeout");
    return n;
  }
  core::Status Write(const char*, size_t) override {
    if (timeout_next) return core::ErrTimeout().WrapAs("write tcp fake: i/o timeout");
    return core::Ok();
  }
  core::Status Close() override {
    ++closes;
    return closes == 1 ? core::Ok() : core::Status(core::Error("use of closed network connection"));
  }
  void SetReadDeadline(std::optional<core::SteadyTime>) override { ++read_deadlines; }
  void SetWriteDeadline(std::optional<core::SteadyTime>) override { ++write_deadlines; }
  std::string LocalAddr() const override { return "l"; }
  std::string RemoteAddr() const override { return "r"; }
  bool timeout_next = false;
  int closes = 0, read_deadlines = 0, write_deadlines = 0;
};

uint32_t g_fake_uptime = 1;
uint32_t fakeUptime() { return g_fake_uptime; }

// The message of a captured line: "[DEBUG] pid[N] text" -> "text".
std::string message(const std::string& line) {
  size_t p = line.find("] ", line.find("pid["));
  return p == std::string::npos ? line : line.substr(p + 2);
}

TEST(DialTest, BelowTwoNanosecondsTheConnectionComesBackPlain) {
  ScriptServer srv;
  for (auto rw : {0ns, 1ns}) {
    LogCapture logs;
    srv.Serve([](int) {});
    uint32_t open = OpenConnections();
    auto c = Dial(nullptr, "tcp", srv.addr(), 2s, rw);
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_NE(dynamic_cast<base::TcpConn*>(c->get()), nullptr);
    EXPECT_EQ(OpenConnections(), open);
    (void)(*c)->Close();
    srv.Join();
    EXPECT_EQ(logs.Text(), "");
  }
}

TEST(DialTest, WrappedConnectionHeadLingerAndLogLines) {
  ScriptServer srv;
  srv.Serve([](int fd) { testutil::ReadExact(fd, 1); });
  LogCapture logs;
  uint32_t open = OpenConnections();
  auto c = Dial(nullptr, "tcp", srv.addr(), 2s, 500ms);
  ASSERT_TRUE(c) << c.error().text();
  auto* w = dynamic_cast<ToConn*>(c->get());
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(OpenConnections(), open + 1);
  std::regex head(R"(\{conn:\d+ \(\d{14}(\.\d{1,2})?\) addr:127\.0\.0\.1:\d+ tout:500ms\})");
  EXPECT_TRUE(std::regex_match(w->head(), head)) << w->head();
  EXPECT_EQ(w->head().find(srv.addr()) != std::string::npos, true);

  linger l{};
  socklen_t len = sizeof l;
  ASSERT_EQ(getsockopt(w->Fd(), SOL_SOCKET, SO_LINGER, &l, &len), 0);
  EXPECT_EQ(l.l_onoff, 1);
  EXPECT_EQ(l.l_linger, 1) << "500 ms rounds to at least one second";
  EXPECT_EQ((*c)->ReleaseFd(), -1) << "a wrapper keeps its socket";

  ASSERT_TRUE((*c)->Write("x", 1));
  EXPECT_TRUE((*c)->Close());
  auto again = (*c)->Close();
  EXPECT_FALSE(again) << "the second Close returns the closed-connection error";
  srv.Join();
  EXPECT_EQ(OpenConnections(), open);
  auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 2u) << logs.Text();
  EXPECT_EQ(message(lines[0]), w->head() + " dial; " + std::to_string(open + 1) + " open");
  EXPECT_EQ(message(lines[1]), w->head() + " close; " + std::to_string(open) + " open");
  EXPECT_TRUE(lines[0].starts_with("[DEBUG] pid[")) << lines[0];
}

TEST(DialTest, ReadTimeoutClosesOnceAndCountsOnce) {
  ScriptServer srv;
  srv.Serve([](int fd) { testutil::ReadExact(fd, 1); });  // says nothing
  LogCapture logs;
  uint32_t open = OpenConnections();
  auto c = Dial(nullptr, "tcp", srv.addr(), 2s, 300ms);
  ASSERT_TRUE(c);
  auto* w = dynamic_cast<ToConn*>(c->get());
  char buf[8];
  auto r = (*c)->Read(buf, sizeof buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(core::ErrTimeout())) << r.error().text();
  EXPECT_EQ(OpenConnections(), open);
  // Later reads and Close fail with the closed-connection error, unlogged.
  auto r2 = (*c)->Read(buf, sizeof buf);
  ASSERT_FALSE(r2);
  EXPECT_TRUE(r2.error().Is(core::ErrClosed())) << r2.error().text();
  auto closed = (*c)->Close();
  ASSERT_FALSE(closed);
  EXPECT_NE(closed.error().text().find("use of closed network connection"), std::string::npos);
  EXPECT_EQ(OpenConnections(), open);
  srv.Join();
  auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 2u) << logs.Text();
  EXPECT_EQ(message(lines[1]), w->head() + " read timeout, closing; " + std::to_string(open) + " open");
  EXPECT_TRUE(lines[1].starts_with("[INFO] pid[")) << lines[1];
}

TEST(DialTest, DeadlineRenewedOncePerUptimeSecondAndCallerDeadlinesIgnored) {
  LogCapture logs;
  auto fake = std::make_unique<FakeConn>();
  FakeConn* f = fake.get();
  uint32_t open = OpenConnections();
  ConnPtr c = WrapConn(std::move(fake), "fake:1", 80s, &fakeUptime);
  EXPECT_EQ(OpenConnections(), open + 1);
  char buf[4];
  g_fake_uptime = 7;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(c->Read(buf, 4));
  ASSERT_TRUE(c->Write(buf, 4));
  ASSERT_TRUE(c->Write(buf, 4));
  EXPECT_EQ(f->read_deadlines, 1);
  EXPECT_EQ(f->write_deadlines, 1);
  g_fake_uptime = 8;
  ASSERT_TRUE(c->Read(buf, 4));
  ASSERT_TRUE(c->Read(buf, 4));
  EXPECT_EQ(f->read_deadlines, 2);
  EXPECT_EQ(f->write_deadlines, 1) << "directions renew on their own";

  c->SetDeadline(core::SteadyTime{});
  c->SetReadDeadline(std::nullopt);
  EXPECT_EQ(f->read_deadlines, 2) << "the caller's deadlines never reach the connection";

  // The first timeout closes and counts; the second only logs.
  f->timeout_next = true;
  EXPECT_FALSE(c->Write(buf, 4));
  EXPECT_FALSE(c->Read(buf, 4));
  EXPECT_EQ(f->closes, 1);
  EXPECT_EQ(OpenConnections(), open);
  c.reset();  // the destructor's Close: no second count
  EXPECT_EQ(OpenConnections(), open);
  auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 3u) << logs.Text();
  EXPECT_TRUE(message(lines[1]).ends_with("} write timeout, closing; " + std::to_string(open) + " open"));
  EXPECT_TRUE(message(lines[2]).ends_with("} read timeout")) << lines[2];
}

TEST(DialTest, DroppedConnectionIsClosedAndCounted) {
  ScriptServer srv;
  srv.Serve([](int fd) { testutil::ReadExact(fd, 1); });
  uint32_t open = OpenConnections();
  {
    auto c = Dial(nullptr, "tcp", srv.addr(), 2s, 5s);
    ASSERT_TRUE(c);
    EXPECT_EQ(OpenConnections(), open + 1);
  }
  EXPECT_EQ(OpenConnections(), open);
  srv.Join();  // the peer saw the close
}

TEST(DialTest, FailedDialIsLoggedAndReturnedUnchanged) {
  LogCapture logs;
  auto c = Dial(nullptr, "tcp", "127.0.0.1:1", 30s, 80s);
  ASSERT_FALSE(c);
  auto direct = base::DialTCP("tcp", "127.0.0.1:1", {});
  EXPECT_EQ(c.error().text(), direct.error().text());
  auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(message(lines[0]),
            "Dial(false, tcp, 127.0.0.1:1, 30s, 1m20s) failed: " + c.error().text());

  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  auto c2 = Dial(&ctx, "tcp", "127.0.0.1:1", 30s, 0s);
  ASSERT_FALSE(c2);
  EXPECT_TRUE(message(logs.Lines().back()).starts_with("Dial(true, tcp, 127.0.0.1:1, 30s, 0s) failed: "));
}

// A name that cannot be looked up because no thread can start for the
// lookup fails as that shortage (its errno code kept), not as a lasting
// failure to resolve; nothing is asked of a resolver meanwhile.
TEST(DialTest, LookupWithoutAThreadIsAShortage) {
  testlib::NoThreadCanStart limit;
  auto c = base::DialTCP("tcp", "localhost:1", {});
  limit.Restore();
  ASSERT_FALSE(c);
  EXPECT_TRUE(core::IsResourceShortage(c.error())) << c.error().text() << " " << c.error().code();
  EXPECT_TRUE(c.error().text().starts_with("dial tcp: lookup localhost: ")) << c.error().text();
}

TEST(DialTest, HeadStamp) {
  using std::chrono::system_clock;
  auto base = system_clock::from_time_t(1'700'000'000);
  std::regex whole(R"(\d{14})");
  EXPECT_TRUE(std::regex_match(HeadStamp(base), whole));
  EXPECT_EQ(HeadStamp(base + 500ms), HeadStamp(base) + ".5");
  EXPECT_EQ(HeadStamp(base + 50ms), HeadStamp(base) + ".05");
  EXPECT_EQ(HeadStamp(base + 123ms), HeadStamp(base) + ".12");
  EXPECT_EQ(HeadStamp(base + 9ms), HeadStamp(base)) << "hundredths of zero leave no point";
}

// PostgreSQL says nothing until it gets a start-up packet: a read on a fresh
// connection waits for the read/write timeout, which closes the connection.
TEST(DialPostgresTest, SilentServerTimesOutAndCloses) {
  XNET_NEED_FIXTURE("PGPORT");
  std::string addr = testutil::FixtureEnv("PGHOST") + ":" + testutil::FixtureEnv("PGPORT");
  LogCapture logs;
  uint32_t open = OpenConnections();
  auto c = Dial(nullptr, "tcp", addr, 60s, 2s);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(OpenConnections(), open + 1);
  auto start = std::chrono::steady_clock::now();
  char buf[16];
  auto r = (*c)->Read(buf, sizeof buf);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(core::ErrTimeout())) << r.error().text();
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 4s);
  EXPECT_EQ(OpenConnections(), open);
  auto* w = dynamic_cast<ToConn*>(c->get());
  auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 2u) << logs.Text();
  EXPECT_EQ(message(lines[0]), w->head() + " dial; " + std::to_string(open + 1) + " open");
  EXPECT_EQ(message(lines[1]), w->head() + " read timeout, closing; " + std::to_string(open) + " open");
  EXPECT_NE(w->head().find(" addr:" + addr + " tout:2s}"), std::string::npos) << w->head();
  EXPECT_FALSE((*c)->Close());
  EXPECT_EQ(logs.Lines().size(), 2u) << "Close after the timeout logs nothing";
}

}  // namespace
}  // namespace xnet
