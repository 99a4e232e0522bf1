// pqdial_test.cc: the registered "tcp" dialer of the PostgreSQL client.
#include "xnet/pqdial/pqdial.h"

#include <gtest/gtest.h>

#include "xnet/dial.h"
#include "xnet/testutil/loopback.h"

namespace xnet::pqdial {
namespace {

using namespace std::chrono_literals;

TEST(PQDialTest, RegisteredForTcpWithTheAgentsLimits) {
  pq::ResetDialersForTest();
  RegisterTCPDialer();
  auto d = pq::RegisteredDialer("tcp");
  ASSERT_NE(std::dynamic_pointer_cast<TimeoutDialer>(d), nullptr);
  EXPECT_EQ(pq::RegisteredDialer("unix"), nullptr) << "only tcp";

  testutil::ScriptServer srv;
  for (bool with_timeout : {false, true}) {
    srv.Serve([](int fd) { testutil::ReadExact(fd, 1); });
    uint32_t open = OpenConnections();
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 5s);
    auto c = with_timeout ? d->DialContext(ctx, "tcp", srv.addr()) : d->Dial("tcp", srv.addr());
    cancel();
    ASSERT_TRUE(c) << c.error().text();
    auto* w = dynamic_cast<ToConn*>(c->get());
    ASSERT_NE(w, nullptr) << "every database connection is wrapped";
    EXPECT_TRUE(w->head().ends_with(" tout:1m20s}")) << w->head();
    EXPECT_EQ(OpenConnections(), open + 1);
    EXPECT_TRUE((*c)->Close());
    srv.Join();
  }
  pq::ResetDialersForTest();
}

}  // namespace
}  // namespace xnet::pqdial
