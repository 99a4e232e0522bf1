// Random ids, including a failing random source.
#include "core/uuid/uuid.h"

#include <gtest/gtest.h>

namespace core::uuid {
namespace {

TEST(Uuid, DefaultIs32LowerCaseHexDigitsAndCallsDiffer) {
  auto a = Rand(), b = Rand();
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos) << *a;
  EXPECT_NE(*a, *b);
  EXPECT_EQ(Rand(4)->size(), 8u);
  EXPECT_EQ(Rand(0)->size(), 0u);
}

// The fault guarded: a failed read used to leave zero bytes, giving every
// event the same id "000...0".
TEST(Uuid, FailingSourceIsRetriedThenReported) {
  struct Case {
    int failures;
    bool ok;
  } cases[] = {{0, true}, {1, true}, {kRandomAttempts - 1, true}, {kRandomAttempts, false},
               {100, false}};
  for (const auto& c : cases) {
    int calls = 0;
    auto source = [&](std::span<uint8_t> out) -> Status {
      ++calls;
      if (calls <= c.failures) return Error("getrandom: resource temporarily unavailable");
      for (auto& b : out) b = 0xab;
      return Ok();
    };
    auto id = RandFrom(source);
    SCOPED_TRACE(c.failures);
    ASSERT_EQ(id.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*id, "abababababababababababababababab");
    } else {
      EXPECT_EQ(calls, kRandomAttempts);
      EXPECT_NE(id.error().text().find("resource temporarily unavailable"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace core::uuid
