// sink_test.cc: the stand-in aggregator listens where it is told or not at all.
#include <gtest/gtest.h>

#include <string>

#include "testlib/aggrsink/decode.h"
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

// The aggregator reads values written in their one shortest plain form;
// the stand-in refuses every other spelling of the same number.
TEST(DecodeTextTest, OnlyTheShortestPlainValue) {
  struct Case {
    const char* line;
    bool ok;
  } cases[] = {
      {"m 2.5 g\n", true},           {"m 3 c\n", true},
      {"m 0.00000015 g\n", true},    {"m 1000000000000000000000 g\n", true},
      {"m 0.1us t\n", true},         {"m -7.25 d\n", true},
      {"m 2.50 g\n", false},         {"m 3.0 c\n", false},
      {"m 03 c\n", false},           {"m 0.10us t\n", false},
      {"m 0.30000000000000001 g\n", false},
      {"m 1.5e-7 g\n", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(testlib::aggrsink::DecodeText(c.line).ok(), c.ok) << c.line;
  }
}

}  // namespace
