// timefmt_first_call_test.cc: two threads whose local-time stamps are the
// first of the process. The C library makes the zone's names on that first
// call; a reader must see them made, which the thread checker (a
// SANITIZE=thread build) verifies. A binary of its own, so that nothing before
// the test has made a local-time call.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "core/timefmt.h"

namespace core {
namespace {

TEST(LocalCivil, FirstCallsFromTwoThreadsAtOnce) {
  // A zone with names of its own (not "UTC" from no zone at all).
  setenv("TZ", "Europe/Berlin", 1);
  char zones[2][8] = {};
  auto stamp = [&zones](int i) {
    const CivilTime c = LocalCivil(std::chrono::system_clock::now());
    std::memcpy(zones[i], c.zone, sizeof zones[i] - 1);
  };
  std::thread a(stamp, 0), b(stamp, 1);
  a.join();
  b.join();
  for (const auto& z : zones) EXPECT_TRUE(std::string(z) == "CET" || std::string(z) == "CEST") << z;
}

}  // namespace
}  // namespace core
