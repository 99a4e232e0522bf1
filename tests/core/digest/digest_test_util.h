// digest_test_util.h: shared helpers of the digester tests: settings reset
// around every test and the golden-case runner.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/digest/digest.h"
#include "core/digest/settings.h"

namespace core::digest::testing {

inline constexpr SqlDigestFlags P = 0x4014;  // the PostgreSQL defaults

inline void resetSettings() {
  SetMaxDigestLen(-1);
  SetDigestTruncateLen(-1);
  SetDenylistedTags({});
  SetAllowlistedTags({});
  SetStopwords({});
  SetDigestFlagTriggers(0, {});
  (void)SetColumnStripRegexp("");
  (void)SetPreserveLiteralRegexp("");
  (void)TagDelimiters().Set("= ");
}

// Every test starts and ends with the default settings.
class DigestTest : public ::testing::Test {
 protected:
  void SetUp() override { resetSettings(); }
  void TearDown() override { resetSettings(); }
};

struct Golden {
  const char* name;
  std::string in;
  SqlDigestFlags flags;
  std::string want;
};

inline std::string digestOf(std::string in, SqlDigestFlags flags, bool* truncated = nullptr) {
  DigestResult d = Digest(in, flags);
  if (truncated != nullptr) *truncated = d.truncated;
  return std::string(d.digest);
}

inline void expectGolden(const std::vector<Golden>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(digestOf(c.in, c.flags), c.want) << c.name << ": " << c.in << " flags 0x" << std::hex << c.flags;
  }
}

}  // namespace core::digest::testing
