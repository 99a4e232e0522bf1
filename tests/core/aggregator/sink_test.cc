// sink_test.cc: the stand-in aggregator listens where it is told or not at all.
#include <gtest/gtest.h>

#include <string>

#include "testlib/aggrsink/sink.h"

namespace {

TEST(UdpSinkTest, ListenRefusesPortsOutOfRange) {
  using testlib::aggrsink::Protocol;
  using testlib::aggrsink::UdpSink;
  for (const char* addr : {"127.0.0.1:99999", "127.0.0.1:65536", "127.0.0.1:-1", "127.0.0.1:abc",
                           "127.0.0.1:80x", "127.0.0.1:"}) {
    auto sink = UdpSink::Listen(Protocol::kText, addr);
    EXPECT_FALSE(sink.ok()) << addr << " listens on " << (sink ? (*sink)->Addr() : "");
  }
  auto any = UdpSink::Listen(Protocol::kText, "127.0.0.1:0");
  ASSERT_TRUE(any.ok()) << any.error().text();
  EXPECT_NE((*any)->Addr(), "127.0.0.1:0");
}

}  // namespace
