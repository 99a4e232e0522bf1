// Shared atomics, Trilean and the pseudo-query ids.
#include <gtest/gtest.h>

#include "agents/common/atomic.h"
#include "agents/common/queryids.h"
#include "agents/common/trilean.h"

namespace agents::common {
namespace {

// Set works as an exchange: it stores the new value and hands back the old one, so the second
// Set(true) returns true and tells the caller that nothing changed.
TEST(Atomic, SetReturnsThePreviousValue) {
  auto b = NewAtomicBool(false);
  EXPECT_FALSE(b->Get());
  EXPECT_FALSE(b->Set(true));
  EXPECT_TRUE(b->Set(true));
  EXPECT_TRUE(b->Get());
  EXPECT_TRUE(b->Set(false));
  auto u = NewAtomicUint64(7);
  // The largest 64-bit value has to come back whole, which a signed or narrower store would spoil.
  EXPECT_EQ(u->Set(18446744073709551615ull), 7u);
  EXPECT_EQ(u->Set(1), 18446744073709551615ull);
  EXPECT_EQ(u->Get(), 1u);
}

TEST(Trilean, States) {
  struct Case {
    const char* what;
    Trilean t;
    // A fresh value counts as unknown though it is not initialized, and 7 is initialized yet
    // neither known nor unknown. Code that tests only IsTrue and IsFalse therefore cannot tell
    // these states apart.
    bool initialized, known, unknown, is_true, is_false;
    const char* text;
  } cases[] = {
      {"fresh", Trilean(), false, false, true, false, false, "uninitialized"},
      {"unknown", Trilean(Trilean::kUnknown), true, false, true, false, false, "unknown"},
      {"false", Trilean(Trilean::kFalse), true, true, false, false, true, "false"},
      {"true", Trilean(Trilean::kTrue), true, true, false, true, false, "true"},
      {"7", Trilean(7), true, false, false, false, false, "invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.t.IsInitialized(), c.initialized);
    EXPECT_EQ(c.t.IsKnown(), c.known);
    EXPECT_EQ(c.t.IsUnknown(), c.unknown);
    EXPECT_EQ(c.t.IsTrue(), c.is_true);
    EXPECT_EQ(c.t.IsFalse(), c.is_false);
    EXPECT_EQ(c.t.String(), c.text);
  }
  // One object goes through every setter, so each must fully replace the state left by the one
  // before.
  Trilean t;
  t.SetBool(false);
  EXPECT_TRUE(t.IsFalse());
  EXPECT_TRUE(t.IsKnown());
  t.SetBool(true);
  EXPECT_TRUE(t.IsTrue());
  t.SetUnknown();
  EXPECT_EQ(t.Value(), Trilean::kUnknown);
  t.SetFalse();
  EXPECT_EQ(t.Value(), Trilean::kFalse);
  t.SetTrue();
  EXPECT_EQ(t.Value(), Trilean::kTrue);
}

// The first hex digit is the highest in the integer, so reading the digest bytes in the opposite
// order would fail here.
TEST(QueryIds, MadeFromTheirTexts) {
  // md5sum of each text, first 16 hex digits.
  EXPECT_EQ(MalformedQueryID(), 0xd4b19dbe58d566caull);
  EXPECT_EQ(LoginQueryID(), 0xd56b699830e77ba5ull);
  EXPECT_EQ(UnknownPreparedStatementQueryID(), 0x4cf73f7d53fb0056ull);
  EXPECT_EQ(EmptyQueryID(), 0xd41d8cd98f00b204ull);
}

}  // namespace
}  // namespace agents::common
